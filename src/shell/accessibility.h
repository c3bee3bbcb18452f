#pragma once

class QString;

namespace vk35r {

class USBUpdaterTool;

// What a screen reader and a keyboard-only user need from the window. Nothing here changes what
// the window shows or the texts in it; only names, descriptions, focus and key handling.

// Reads every progress bar's value as a percentage. Call it before the bar exists: the toolkit
// keeps the first accessible interface it makes for a widget.
void prepare_accessibility();

// Names and describes the widgets, sets the Tab order and the keyboard handling of the buttons
// and the log, and keeps the description of "Start Upgrade" in step with its enabled state.
void make_accessible(USBUpdaterTool& tool);

// Says in the description of "Start Upgrade" why it is disabled: no device, no image, or a run
// in progress. A change of the button's enabled state updates it on its own; call this where a
// reason changes while the state may stay as it is. UI thread only.
void describe_start_upgrade(USBUpdaterTool& tool);

// A run has started: the progress bar no longer describes the previous run's outcome, and until
// the run ends a screen reader hears of the window's changes gathered, in a bounded number of
// reports (see RunReports in the source file); what the window shows is unchanged. UI thread
// only.
void note_run_started(USBUpdaterTool& tool);

// A run has ended with `outcome`: what was gathered of the log goes out, its caret and scroll
// bars report where they stand, the progress bar describes the outcome and a screen reader is
// told that the bar changed. From here on every change reports at once. UI thread only.
void announce_run_end(USBUpdaterTool& tool, const QString& outcome);

} // namespace vk35r
