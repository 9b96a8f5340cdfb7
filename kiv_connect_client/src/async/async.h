#pragma once
// The asynchronous toolkit of the client: the scheduler seam, completions, single-flight
// work, timeout races, an async mutex, streams and owner liveness.
//
// Shape of a coroutine in this code base (GCC 12 and QCoro 0.8):
//
//   QCoro::Task<Room> RoomsFacade::load(std::int64_t id) {   // parameters by value
//     QPointer<RoomsFacade> self(this);                        // or: auto alive =
//     lifetime_.watch(); auto room = co_await client_->call(...);                 // co_await only
//     as a statement if (!self) co_return {};                                 //   or an
//     initialiser
//     ...                                                      // owner checked after EVERY
//     co_await
//   }
//
// - Tasks start eagerly and run to their first suspension inside the call. A dropped Task keeps
//   running; its failure is then lost, so fire-and-forget work catches its own exceptions.
// - Take parameters by value (a reference may dangle once the caller moves on). Coroutines
//   that outlive their owner hold a shared_ptr to the state they use, or check liveness
//   (QPointer for QObjects, kiv::async::Lifetime for others) before touching it. A disposed
//   object never publishes.
// - No coroutine lambdas with captures (the captures die with the lambda object): write a
//   free or static coroutine function and pass what it needs as parameters. A capturing
//   lambda that merely *returns* a Task from such a function is fine.
// - `co_await` only as a full statement (`co_await x;`) or an initialiser (`auto v = co_await
//   x;`); never inside other expressions, conditions or argument lists; no structured bindings
//   of awaited values; never inside a catch handler (record the exception_ptr, act after it).
// - `co_return` only locals or temporaries: QCoro 0.8 moves from any lvalue it is given, so
//   `co_return member_;` empties the member. Copy it into a local first.
// - Every timer goes through Scheduler (callAfter, Timer, delay); never QTimer or sleeps
//   directly, so tests drive time with VirtualScheduler.
// - Completion, AsyncMutex and Stream resume their waiters from the event loop (loop.h); a
//   test that runs without the loop calls drain() or advances the VirtualScheduler.
#include "async/cancel.h"
#include "async/completion.h"
#include "async/errors.h"
#include "async/lifetime.h"
#include "async/loop.h"
#include "async/mutex.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "async/timeout.h"
