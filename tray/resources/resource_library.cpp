// The resource library of the tray agent holds only Qt resources (texts, images, the
// notification icons); they register themselves when the library is loaded.
