#pragma once
// Large blocks (a room list of thousands, its copies while the list changes, big images) go
// back to the system as soon as they are freed, so a long session on a large account does not
// keep the high-water mark of every list change. Called once, first thing in main().
namespace quorvale {

void returnLargeBlocksToSystem();

}  // namespace quorvale
