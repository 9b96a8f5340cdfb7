#pragma once
// How the program's heap meets the system: large blocks go back at once, and the start-up's
// heap sits in large pages.
namespace quorvale {

// Large blocks (a room list of thousands, its copies while the list changes, big images) go
// back to the system as soon as they are freed, so a long session on a large account does not
// keep the high-water mark of every list change. Called once, first thing in main().
void returnLargeBlocksToSystem();

// Lays the heap the start builds (widgets, records, the room list's rooms) in large pages: a
// first touch then costs one fault per large page instead of one per small page, and those
// faults were a large share of the window thread's time to the first screen. Keeps the heap's
// free top mapped until settleHeapAfterStart(). Called once, right after
// returnLargeBlocksToSystem(); does nothing where the system has no large pages.
void startHeapInLargePages();

// After the start: the heap's free memory goes back to the system, and its free top is trimmed
// as before from then on.
void settleHeapAfterStart();

}  // namespace quorvale
