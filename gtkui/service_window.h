#pragma once
// The service window in GTK: the menus and password buttons over the decisions of
// app/service_mode.h, and the start-up hooks that bring it and the update clean-up into both
// programs.
#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "app/service_mode.h"
#include "app/startup_sequence.h"
#include "update/update.h"

// Runs the whole service mode after the configuration was read: the password when asked
// for, the window until it is left or closed (closing counts as "Quit (and load
// program)"). Without a display there is no window and the start-up goes on as after
// leaving it. `update` holds the update settings for the rest of the run.
ServiceModeOutcome RunServiceWindow(ServiceModeRequest& request, UpdateSettings& update);

// The start-up hooks of both programs: the update clean-up in the working directory and the
// service window. `update` must outlive the start-up.
StartupHooks ServiceAndUpdateHooks(UpdateSettings& update);

// The buttons the service password unlocks: "PING", "Hostname" and "IP-Adresse", each 80 x 30
// at y 5, at x 5, 90 and 175.
inline constexpr int kServiceButtonWidth = 80;
inline constexpr int kServiceButtonHeight = 30;
inline constexpr int kServiceButtonTop = 5;
// Their captions and x positions, in order.
std::vector<std::pair<const char*, int>> ServiceButtonPlaces();
// Makes one of them and puts it at (x, kServiceButtonTop) of the fixed layout `area`.
GtkWidget* PlaceServiceButton(GtkWidget* area, const char* text, int x);
