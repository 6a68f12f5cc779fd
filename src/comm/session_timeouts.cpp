// The liveness and idle time-outs of the protocol session. The manager's pass runs the
// checks with the core lock held; each answers the time of the session's next check
// (COMM_NO_DEADLINE: none). A session ended by a time-out gets no further checks, and
// its owner event 8.
#include "comm/comm_manager.h"
#include "comm/session_stream.h"
#include "runtime/date_time.h"

namespace {

// Ends the session for a time-out: ended, timers reset, event 8.
void end_timed_out(SessionStream* session) {
  // The mark goes up before the owner hears of it, so code that runs in answer to the event
  // already finds the session ended, and both checks below then answer no deadline.
  session->ended.store(1, std::memory_order_release);
  session_reset_timers(session);
  if (session->owner != nullptr) session->owner->deliver_event(SESSION_EVENT_TIMED_OUT);
}

}  // namespace

// Leaves liveness checking off: session_liveness_check takes a time-out of -1 as none, whatever
// the stream flags say.
void session_reset_timers(SessionStream* session) {
  const uint64_t now = date_tick_clock();
  session->last_receive.store(now, std::memory_order_relaxed);
  session->last_send.store(now, std::memory_order_relaxed);
  session->liveness_interval = -1;
  session->liveness_timeout = -1;
}

// Turns the stored time-out into a probe interval. A time-out of 0 gives interval 0, and one of -1
// leaves the interval as it was; in both cases session_liveness_check sets no deadline.
void comm_session_start_liveness(SessionStream* session) {
  if (session->ended.load(std::memory_order_acquire) != 0) return;
  // The pass reads the interval and time-out under the core lock (recursive for the
  // deadline below).
  CommLockGuard core_guard(&session->core->lock);
  if (session->liveness_timeout != 0 && session->liveness_timeout != -1) {
    // A quarter of the time-out, in whole seconds: 300 gives 75, while 3 divides to 0 and is
    // raised to 1. With an interval of 0 the check would name the current time as its next
    // deadline.
    session->liveness_interval = static_cast<int16_t>(session->liveness_timeout / 4 > 0 ? session->liveness_timeout / 4 : 1);
    comm_arm_deadline(session->core, static_cast<uint32_t>(session->liveness_interval));
    // Without this flag the session is not checked at all, so TDS sessions and links that do not
    // probe drop out here.
    if (session->generation.load() != PROTOCOL_TDS && session->link != nullptr && session->link->probes_peer()) {
      session->stream_flags.fetch_or(STREAM_FLAG_PROBES_PEER);
    }
  } else if (session->liveness_timeout == 0) {
    session->liveness_interval = 0;
  }
  session->stream_flags.fetch_or(STREAM_FLAG_LIVENESS);
  // Set before the wake, so the worker finds the request to recompute when it runs.
  session->core->flags.fetch_or(CORE_RECOMPUTE_DEADLINES);
  if (session->core->worker != nullptr) session->core->worker->wake();
}

void session_send_liveness(SessionStream* session, uint64_t now) {
  session->event_word.fetch_or(EVENT_BIT_LIVENESS_SENDING);
  // With a send already under way no packet is made and last_send stays as it is, so the next
  // check can try again.
  if (session->send_under_way.load(std::memory_order_acquire) == 0) {
    PacketBuffer* buffer = pool_take_buffer(session->pool, session->link != nullptr);
    if (buffer != nullptr) {
      buffer->set_start_offset(session->link != nullptr ? session->link->framing_reserve() : 0);
      uint8_t* packet = buffer->packet();
      packet[0] = PACKET_TYPE_LIVENESS;
      packet[1] = 0;
      // The big-endian length counts the header itself, and there is no body, so it is just the
      // header size.
      packet[2] = 0;
      packet[3] = PACKET_HEADER_NATIVE;
      buffer->set_used_length(PACKET_HEADER_NATIVE);
      CommLockGuard guard(&session->send_lock);
      const int32_t written = session_write_packet(session, buffer, false);
      // Unless the write was done or posted, the buffer still belongs to this function and goes
      // back to the pool. The send time moves on either way, which puts the next attempt at least
      // an interval later.
      if (written != LINK_DONE && written != LINK_POSTED) pool_put_buffer(session->pool, buffer);
      session->last_send.store(now, std::memory_order_relaxed);
    }
  }
  session->event_word.fetch_and(~static_cast<uint32_t>(EVENT_BIT_LIVENESS_SENDING));
}

// Clock values are in milliseconds, the time-out and interval in seconds. With a time-out of 300
// and the last receive at 1000000, the session ends at the first check from 1300000 on.
int64_t session_liveness_check(SessionStream* session, int64_t now) {
  // The shared-memory link's client-process probe joins with that transport.
  const uint8_t flags = session->stream_flags.load(std::memory_order_acquire);
  const int16_t timeout = session->liveness_timeout;
  const int16_t interval = session->liveness_interval;
  if ((flags & STREAM_FLAG_LIVENESS) == 0 || (flags & STREAM_FLAG_PROBES_PEER) == 0 ||
      session->ended.load(std::memory_order_acquire) != 0 || session->closed.load(std::memory_order_acquire) != 0 ||
      session->generation.load(std::memory_order_acquire) == PROTOCOL_TDS || timeout == 0 || timeout == -1) {
    return COMM_NO_DEADLINE;
  }
  const int64_t last_receive = static_cast<int64_t>(session->last_receive.load(std::memory_order_relaxed));
  // While the system is suspended, silence does not end the session, but probes still go out.
  if (now < last_receive + timeout * 1000LL || g_system_suspended.load(std::memory_order_acquire) != 0) {
    const int64_t last_send = static_cast<int64_t>(session->last_send.load(std::memory_order_relaxed));
    if (now >= last_send + interval * 1000LL) session_send_liveness(session, static_cast<uint64_t>(now));
    // Counted from this check, not from the last send or receive, so an expired time-out may be
    // noticed up to about one interval late.
    return now + interval * 1000LL;
  }
  if (comm_diagnostics_on(session->owner_word)) {
    comm_write_msg(session->owner_word, MSG_COMM_SESSION_LIVENESS_TIMEOUT, session->number, static_cast<int>(timeout));
  } else {
    comm_write_msg(session->owner_word, MSG_COMM_LIVENESS_TIMEOUT, static_cast<int>(timeout));
  }
  end_timed_out(session);
  return COMM_NO_DEADLINE;
}

int64_t session_idle_check(SessionStream* session, int64_t now) {
  const int16_t idle = session->idle_timeout;
  if (idle <= 0 || session->ended.load(std::memory_order_acquire) != 0 ||
      (session->link != nullptr && session->link->link_type() == LINK_TYPE_SHARED_MEMORY)) {
    return COMM_NO_DEADLINE;
  }
  const int64_t span = idle * 60000LL;
  // The comparison is strict: a check exactly at the deadline keeps the session and answers the
  // same time again.
  if (now > static_cast<int64_t>(session->last_activity.load(std::memory_order_relaxed)) + span) {
    if (session->owner == nullptr || !session->owner->request_running()) {
      if (comm_diagnostics_on(session->owner_word)) {
        comm_write_msg(session->owner_word, MSG_COMM_SESSION_IDLE_TIMEOUT, session->number, static_cast<int>(idle));
      } else {
        comm_write_msg(session->owner_word, MSG_COMM_IDLE_TIMEOUT, static_cast<int>(idle));
      }
      end_timed_out(session);
      return COMM_NO_DEADLINE;
    }
    // A running request counts as activity. With a limit of 10 minutes, a check at 600001 after
    // activity at 0 moves the activity to 600001 and the deadline to 1200001.
    session->last_activity.store(static_cast<uint64_t>(now), std::memory_order_relaxed);
  }
  return static_cast<int64_t>(session->last_activity.load(std::memory_order_relaxed)) + span;
}
