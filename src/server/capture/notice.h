// The capture-failure notice: a 960 x 540 frame that tells the viewer why the screen
// cannot be shown and what to do about it.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "server/capture/frame.h"

namespace veralume {

inline constexpr int NOTICE_WIDTH = 960;
inline constexpr int NOTICE_HEIGHT = 540;
inline constexpr std::size_t NOTICE_WRAP_COLUMNS = 78;
inline constexpr const char* NOTICE_TITLE = "Veralume cannot capture the screen";
// What to do about a failed capture, one sentence per platform; capture_advice() is this
// platform's.
inline constexpr const char* CAPTURE_ADVICE_MAC =
    "Allow Screen Recording for Veralume in System Settings > Privacy & Security, then quit and "
    "reopen the app.";
inline constexpr const char* CAPTURE_ADVICE_WINDOWS =
    "Unlock the screen and close any sign-in or administrator prompt on it, then quit and reopen "
    "the app.";
inline constexpr const char* CAPTURE_ADVICE_LINUX =
    "Make sure Veralume runs in an X11 session and DISPLAY names its display, then quit and "
    "reopen the app.";
const char* capture_advice();

// The failure's message with surrounding blanks removed (or, when empty, the readable name
// of its type), an empty line, and the advice sentence.
std::string capture_failure_text(const std::exception& failure);

// One paragraph word-wrapped to lines of at most `columns` characters (Unicode code
// points): as many whole words per line as fit, longer words split, blanks at line ends
// dropped, hyphenated words broken after a hyphen when that helps. A blank paragraph
// gives one empty line.
std::vector<std::string> wrap_paragraph(const std::string& paragraph, std::size_t columns = NOTICE_WRAP_COLUMNS);

// The notice's body lines with the top of each line's ascent: paragraphs split at line
// breaks, the first line at y = 100, 28 pixels per line and 8 more after each paragraph.
// Lines starting at or below the frame's bottom edge are left out.
struct NoticeLine {
  std::string text;
  int y = 0;
  friend bool operator==(const NoticeLine&, const NoticeLine&) = default;
};
std::vector<NoticeLine> notice_body_layout(const std::string& text);

// The notice frame for a failure text, BGRX with X = 255. Text needs a QGuiApplication;
// without one the frame shows the background only.
FramePtr render_notice(const std::string& text);

}  // namespace veralume
