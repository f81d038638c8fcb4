/*
 * Runs a libpulse context on a main loop with its own thread. Open builds loop, context and thread
 * in that order, then polls the state under the loop's lock. Once the loop exists, a failure ends
 * in Close, which accepts a half-built connection.
 */
#include "mireldon/pulse_connection.h"

namespace mireldon {

bool AwaitOperation(pa_threaded_mainloop* loop, pa_operation* op) {
  if (!op) return false;
  const bool done =
      WaitLocked(loop, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                 kPulseConnectMilliseconds);
  // Cancelled, so that a late answer cannot call back into data the caller has since dropped.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

PulseOpen PulseConnection::Open(const char* name) {
  failure = PA_OK;
  loop = pa_threaded_mainloop_new();
  if (!loop) return PulseOpen::NoConnection;
  context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
  if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(loop) < 0) {
    // Read before Close drops the context; without a context, failure stays PA_OK.
    if (context) failure = pa_context_errno(context);
    Close();
    return PulseOpen::NoConnection;
  }
  pa_threaded_mainloop_lock(loop);
  // A failed or terminated context ends the wait early.
  WaitLocked(loop, [this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
                                   pa_context_get_state(context) == PA_CONTEXT_READY; },
             kPulseConnectMilliseconds);
  const bool ready = pa_context_get_state(context) == PA_CONTEXT_READY;
  if (!ready) failure = pa_context_errno(context);
  pa_threaded_mainloop_unlock(loop);
  if (ready) return PulseOpen::Ready;
  // Called unlocked: stopping joins the loop's thread, which needs the lock to finish.
  Close();
  return PulseOpen::NoAnswer;
}

bool PulseConnection::Ready() const {
  if (!context) return false;
  pa_threaded_mainloop_lock(loop);
  const bool ready = pa_context_get_state(context) == PA_CONTEXT_READY;
  pa_threaded_mainloop_unlock(loop);
  return ready;
}

void PulseConnection::Close() {
  // With the thread stopped first, the context can be taken down without the lock.
  if (loop) pa_threaded_mainloop_stop(loop);
  if (context) {
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  if (loop) pa_threaded_mainloop_free(loop);
  loop = nullptr;
}

}  // namespace mireldon
