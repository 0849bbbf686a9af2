// The device-event listener behind SKF_WaitForDevEvent.
//
// Started when the library starts: a thread lists the tokens present, then
// follows the arrivals and removals that the platform layer reports (the
// simulated tokens' folder, kernel events for real tokens). Each arrival of
// a token of this suite is identified by its serial number (the token is
// opened, read and closed on the listener thread) and queued as an insert
// event; each removal of a tracked token as a remove event, named by the
// serial number that the listener or any call of the host read for it first.
// Waiters take the events in the order they happened, each with its own name.
//
// The thread never loads or unloads a library; stopping cancels its wait and
// joins it. While the thread waits for a token that another process holds
// locked, it stays stoppable. The host's waiters are calls of the host like
// any other: the library's stop never stops the listener under them (see
// core/startup.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace skf {

inline constexpr uint32_t kDevEventNone = 0;  // cancelled
inline constexpr uint32_t kDevEventInsert = 1;
inline constexpr uint32_t kDevEventRemove = 2;
inline constexpr uint32_t kListenSlots = 16;

// Starts the listener (once; again after StopDevListen).
void StartDevListen();
// Stops and joins the listener thread and frees the listener; pending events
// are dropped. For the library's stop, with no call of the host inside (no
// waiter). False when the process is ending and the thread, busy with a
// token, did not end in time: the listener is then left as it is, and with
// it everything the thread uses (the device library's binding, the
// DeviceMutex objects).
bool StopDevListen();
// True once the listener follows arrivals and removals.
bool DevListenReady();

// Waits until the listener has read the serial numbers of the tokens present
// at its start, or given up on them (at once when it has, or runs none): up
// to 2 s for each token another process keeps locked, and as long as a token
// takes to answer. Every call of the host waits here first: the load itself
// sends no token command, and no call meets the listener's own brief use of
// a token just after the load.
void AwaitFirstListing();

// A serial number that a call read from the token at devPath (any case):
// the listener's record of that token keeps it when it has none yet, so that
// the token's removal is told by that name even when the listener could not
// read it itself (another process kept the token locked through the first
// listing). Takes the listener's lock briefly; the caller holds none of the
// listener's and is done with the token's exchange.
void NoteTokenSerial(const char* devPath, const char* serial, std::size_t len);

// Waits for the next event without limit. Insert and remove: *pulEvent 1
// or 2 and the token's name (its serial number; its path when it could not
// be tracked): with szDevName null or *pulDevNameLen large enough, the name
// is copied (when szDevName is given) and *pulDevNameLen = its length + 1,
// result 0; otherwise *pulDevNameLen = the size needed and
// SAR_BUFFER_TOO_SMALL; the event is consumed either way. Cancel: *pulEvent
// 0, result 0, name and length untouched.
uint32_t Dev_WaitForEvent(char* szDevName, uint32_t* pulDevNameLen, uint32_t* pulEvent);

// In a child made by fork (its fork handler): the parent's listener thread
// did not come along; the child starts a listener of its own at its first
// SKF_WaitForDevEvent or SKF_CancelWaitForDevEvent.
void ForgetListenerInChild();

// Wakes one waiter with the cancel event; with no waiter the next wait
// returns it at once (one cancel is kept, not more).
void Dev_CancelWait();

}  // namespace skf
