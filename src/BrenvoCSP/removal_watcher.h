// The device-removal watcher: one thread per process that drops the shared
// PIN-cache entry of a token whose CD-ROM interface goes away.
#pragma once

// Starts the watcher unless it runs (call under lock A; a flag set there
// keeps it to one per process).
void CspWatcher_StartOnce();
// Wakes the watcher and waits for its end; it may start again afterwards.
// False when the process is ending and the thread did not end in time: it
// is then left running, with everything it uses, to the process's end.
bool CspWatcher_Stop();
bool CspWatcher_Running();
