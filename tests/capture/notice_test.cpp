#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/capture/grabber.h"
#include "server/capture/notice.h"

namespace veralume {
namespace {

// This platform's advice (the tests run on Linux/X11).
const std::string ADVICE =
    "Make sure Veralume runs in an X11 session and DISPLAY names its display, then quit and reopen the app.";

TEST(CaptureFailureText, DetailThenEmptyLineThenAdvice) {
  EXPECT_EQ(capture_failure_text(std::runtime_error("  \tcannot open X display \":9\"\n ")),
            "cannot open X display \":9\"\n\n" + ADVICE);
  // An empty or blank message shows the failure's kind.
  EXPECT_EQ(capture_failure_text(std::runtime_error("")), "std::runtime_error\n\n" + ADVICE);
  EXPECT_EQ(capture_failure_text(CaptureError(" \n ")), "veralume::CaptureError\n\n" + ADVICE);
  EXPECT_EQ(std::string(capture_advice()), ADVICE);
}

struct WrapCase {
  const char* name;
  std::string paragraph;
  std::vector<std::string> lines;
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, SeventyEightColumns) { EXPECT_EQ(wrap_paragraph(GetParam().paragraph), GetParam().lines); }

const std::string A78(78, 'a');
const std::string B100(100, 'b');
const std::string E78 = [] {
  std::string s;
  for (int i = 0; i < 78; ++i) s += "\xc3\xa9";  // é: one character, two bytes
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap,
    ::testing::Values(
        WrapCase{"short", "hello world", {"hello world"}},
        WrapCase{"blank_gives_one_empty_line", "   ", {""}},
        WrapCase{"empty_gives_one_empty_line", "", {""}},
        WrapCase{"exactly_78", A78, {A78}},
        WrapCase{"word_moves_down_and_blanks_at_ends_go", A78.substr(0, 72) + "    next", {A78.substr(0, 72), "next"}},
        WrapCase{"long_word_after_a_nearly_full_line", A78.substr(0, 76) + " " + std::string(90, 'b'),
                 {A78.substr(0, 76) + " b", std::string(78, 'b'), std::string(11, 'b')}},
        WrapCase{"long_word_split_after_its_last_fitting_hyphen",
                 std::string(60, 'x') + " abc-def-ghijklmnopqrstuvwxyzabcdefghijk",
                 {std::string(60, 'x') + " abc-def-", "ghijklmnopqrstuvwxyzabcdefghijk"}},
        WrapCase{"long_word_split_at_78", B100, {B100.substr(0, 78), B100.substr(78)}},
        // A word too long for any line fills the rest of the current one.
        WrapCase{"long_word_fills_the_line", "abc " + B100, {"abc " + B100.substr(0, 74), B100.substr(74)}},
        WrapCase{"inner_spaces_stay", "a  b", {"a  b"}},
        WrapCase{"leading_blanks_stay_on_the_first_line", "  indented", {"  indented"}},
        WrapCase{"tab_to_next_stop", "ab\tc", {"ab      c"}},
        // Hyphenated words may break after the hyphen.
        WrapCase{"hyphen_break",
                 std::string(70, 'x') + " well-known",
                 {std::string(70, 'x') + " well-", "known"}},
        // ... but not after a single letter ("e-mail" stays whole).
        WrapCase{"no_break_after_single_letter", std::string(73, 'x') + " e-mail", {std::string(73, 'x'), "e-mail"}},
        // A dash between words is a chunk of its own; an option's leading hyphens are not.
        WrapCase{"dash_between_words", std::string(72, 'x') + " yes--no", {std::string(72, 'x') + " yes--", "no"}},
        WrapCase{"option_stays_whole", std::string(72, 'x') + " use --display",
                 {std::string(72, 'x') + " use", "--display"}},
        WrapCase{"characters_not_bytes", E78 + " z", {E78, "z"}},
        // Lines are always well-formed UTF-8: an overlong form, an encoded surrogate and a
        // truncated sequence become U+FFFD (one per maximal ill-formed part).
        WrapCase{"malformed_utf8_replaced", "a\xC0\x80" "b\xED\xA0\x80" "c\xE2\x82",
                 {"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD"}},
        WrapCase{"several_lines",
                 "Allow Screen Recording for Veralume in System Settings > Privacy & Security, then quit and "
                 "reopen the app.",
                 {"Allow Screen Recording for Veralume in System Settings > Privacy & Security,",
                  "then quit and reopen the app."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines in order, each below the one before; a wrapped line follows closer than the next
// paragraph. Where exactly they sit is the renderer's to choose (the render test below checks
// that the text shows where the layout says).
TEST(NoticeLayout, ParagraphsLinesAndGaps) {
  const std::string text = capture_failure_text(std::runtime_error("screen gone"));
  const std::vector<NoticeLine> lines = notice_body_layout(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "screen gone");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].text, "Make sure Veralume runs in an X11 session and DISPLAY names its display, then");
  EXPECT_EQ(lines[3].text, "quit and reopen the app.");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GT(lines[i].y, lines[i - 1].y) << i;
  EXPECT_LT(lines[3].y - lines[2].y, lines[2].y - lines[1].y);  // wrapped, not a new paragraph
  // Windows line ends count as one break.
  EXPECT_EQ(notice_body_layout("a\r\nb"), notice_body_layout("a\nb"));
}

// Lines that would start below the frame are left out; the last one kept starts inside it.
TEST(NoticeLayout, LinesBelowTheBottomAreCut) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\n";
  const auto lines = notice_body_layout(text);
  ASSERT_GE(lines.size(), 2u);
  ASSERT_LT(lines.size(), 30u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, "line " + std::to_string(i));
  const int step = lines[1].y - lines[0].y;
  EXPECT_LT(lines.back().y, NOTICE_HEIGHT);
  EXPECT_GE(lines.back().y + step, NOTICE_HEIGHT);  // the next line would start outside
}

std::uint32_t pixel(const Frame& frame, int x, int y) {
  std::uint32_t w;
  std::memcpy(&w, frame.row(y) + x * 4, 4);
  return w;
}

bool reddish(std::uint32_t w) {
  const int b = w & 0xff, g = (w >> 8) & 0xff, r = (w >> 16) & 0xff;
  return r > 150 && g < 140 && b < 140 && r - g > 60;
}
bool light(std::uint32_t w) { return (w & 0xff) > 150 && ((w >> 8) & 0xff) > 150 && ((w >> 16) & 0xff) > 150; }

int count_in(const Frame& frame, int x0, int y0, int x1, int y1, bool (*what)(std::uint32_t)) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += what(pixel(frame, x, y));
  return n;
}

// Rendering needs a QGuiApplication; this suite makes one on the offscreen platform.
class NoticeRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_capture";
    static char* argv[] = {name, nullptr};
    app = new QGuiApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app;
    app = nullptr;
  }
  static QGuiApplication* app;
};
QGuiApplication* NoticeRender::app = nullptr;

TEST_F(NoticeRender, TitleAndBodyInTheirPlacesAndColours) {
  const FramePtr frame = render_notice(capture_failure_text(std::runtime_error("screen gone")));
  ASSERT_EQ(frame->width, 960);
  ASSERT_EQ(frame->height, 540);
  ASSERT_EQ(frame->pixels.size(), 960u * 540 * 4);
  for (std::size_t i = 3; i < frame->pixels.size(); i += 4) ASSERT_EQ(frame->pixels[i], 255) << i;
  EXPECT_EQ(pixel(*frame, 0, 0), 0xff1c1c1cu);
  EXPECT_EQ(pixel(*frame, 959, 539), 0xff1c1c1cu);
  EXPECT_EQ(pixel(*frame, 20, 100), 0xff1c1c1cu);  // left of the margin

  // The title: red text between y = 36 and its 28-pixel line, starting at x = 36.
  EXPECT_GT(count_in(*frame, 36, 36, 560, 72, reddish), 100);
  EXPECT_EQ(count_in(*frame, 0, 0, 960, 30, reddish), 0);
  EXPECT_EQ(count_in(*frame, 0, 0, 34, 540, reddish), 0);
  EXPECT_EQ(count_in(*frame, 0, 80, 960, 540, reddish), 0);
  // Exactly pure (255, 96, 96) pixels exist in the strokes.
  EXPECT_GT(count_in(*frame, 36, 36, 560, 72, [](std::uint32_t w) { return w == 0xffff6060u; }), 0);

  // Body lines in light grey at 100, 172 and 200; nothing where the empty line is.
  EXPECT_GT(count_in(*frame, 36, 100, 400, 120, light), 20);
  EXPECT_EQ(count_in(*frame, 0, 124, 960, 168, light), 0);
  EXPECT_GT(count_in(*frame, 36, 172, 900, 192, light), 100);
  EXPECT_GT(count_in(*frame, 36, 200, 500, 220, light), 50);
  EXPECT_EQ(count_in(*frame, 0, 228, 960, 540, light), 0);
  EXPECT_GT(count_in(*frame, 36, 100, 400, 120, [](std::uint32_t w) { return w == 0xffe6e6e6u; }), 0);
}

TEST(NoticeWithoutApplication, BackgroundOnly) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  const FramePtr frame = render_notice("anything");
  ASSERT_EQ(frame->width, 960);
  ASSERT_EQ(frame->height, 540);
  for (std::size_t i = 0; i < frame->pixels.size(); i += 4)
    ASSERT_EQ(pixel(*frame, static_cast<int>(i / 4 % 960), static_cast<int>(i / 4 / 960)), 0xff1c1c1cu);
}

}  // namespace
}  // namespace veralume
