// The resource library of the main user interface holds only Qt resources; they register
// themselves when the library is loaded.
