#pragma once
// For the end-to-end test only (built into test trees): with QV_UI_PROBE naming a socket path,
// the program answers each connection on it with what is on screen — every shown window and
// widget with its object name, class, text, accessible name and place on the screen, and the
// visible rows of item views — as one JSON document, with the time the chat list first painted
// rows (listPaintedNs, CLOCK_REALTIME) once it has. Input stays with the X server.

namespace quorvale::probe {

// Starts the probe when QV_UI_PROBE is set; does nothing otherwise.
void startFromEnvironment();

}  // namespace quorvale::probe
