#include "ui/upgrade/launcher.h"

int main() { return LauncherMain(); }
