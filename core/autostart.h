// The service's autostart entry "QORStartup": the running program's path, quoted,
// followed by " -s" (start silently).
#pragma once

inline constexpr char kAutoStartName[] = "QORStartup";

// on: writes the entry for the running program; off: removes it. Nothing is reported.
void SetAutoStart(bool on);
