#pragma once
// The pool the program's own background work runs on (decoding, file reads, warm-ups).
//
// Qt's global pool is left to Qt itself: smooth scaling and format conversion of a large picture
// on the window's thread split their rows over that pool and block until every part is done,
// so a slow job of ours queued there (a D-Bus round trip, a file read) would stall the window.
//
// Made on first use; drained and deleted when the application object goes, as Qt's own pool
// is, so no job outlives the application.
class QThreadPool;

namespace kiv::async {

QThreadPool* workerPool();

}  // namespace kiv::async
