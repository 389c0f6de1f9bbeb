// The file filter's groups of opens (fanotify permission groups): every watched file system
// but the overlays, and the overlays. Making the descriptor of an overlay file's event
// opens the file beneath, which the main group then sees from the reader itself: the
// overlays' opens are read on a thread that never reads the main group.
#pragma once

#include <cstdint>

namespace fsprotocol {

enum class Group : uint8_t { Main = 0, Overlay = 1 };

}  // namespace fsprotocol
