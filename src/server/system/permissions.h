// The two privacy permissions the settings window shows in its banner. On macOS they are
// the Accessibility trust (needed to inject input) and the Screen Recording permission
// (needed to see more than the wallpaper); on other systems both report granted.
// Defined once per platform layer; they keep no state and may be called from any thread.
#pragma once

namespace veralume {

// Whether the process may post keyboard and mouse events. With `request`, the first such
// call of the process also asks the system to show its permission prompt when the trust is
// missing; without, it only looks.
bool accessibility_trusted(bool request = false);

// Whether the process may capture the screen. With `request`, a refusal also asks the
// system to show its permission prompt (the answer is not waited for).
bool screen_recording_allowed(bool request = false);

}  // namespace veralume
