#pragma once
// One-time work the first screen would otherwise wait for on the UI thread, started on a worker
// as soon as the program knows it runs: the first image decoded in a process loads every image
// plugin there is (the tray icon is the first), the first socket loads the TLS library and its
// ciphers, and the first keyring read connects to the session bus. Later uses on the UI thread
// find them done, or wait only for the rest.
namespace quorvale {

void warmUpOnAWorker();

}  // namespace quorvale
