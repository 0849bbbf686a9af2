// The device-removal watcher: one thread per process that drops the shared
// PIN-cache entry of a token whose CD-ROM interface goes away.
#pragma once

// Starts the watcher unless it runs (call under lock A; a flag set there
// keeps it to one per process).
void CspWatcher_StartOnce();
// Wakes and joins the watcher (unload); it may start again afterwards.
void CspWatcher_Stop();
bool CspWatcher_Running();
