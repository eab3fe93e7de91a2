#include "server/capture/notice.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/utf8.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VERALUME_HAVE_CXXABI 1
#endif

namespace veralume {

namespace {

constexpr int MARGIN = 36;
constexpr int TITLE_PIXELS = 28;
constexpr int BODY_PIXELS = 18;
constexpr int BODY_TOP = 100;
constexpr int LINE_ADVANCE = 28;
constexpr int PARAGRAPH_GAP = 8;
constexpr std::size_t TAB_SIZE = 8;

std::string type_name(const std::type_info& type) {
#ifdef VERALUME_HAVE_CXXABI
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
  std::free(demangled);
#endif
  std::string name = type.name();
  for (const char* prefix : {"class ", "struct "})
    if (name.rfind(prefix, 0) == 0) name.erase(0, std::char_traits<char>::length(prefix));
  return name;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_space(char32_t c) { return c == U' '; }

// Character classes of the word splitter: letters are ASCII letters, the underscore and
// anything beyond ASCII; word characters add the digits; word punctuation adds !"'&.,?
bool is_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || c >= 0x80;
}
bool is_word(char32_t c) { return is_letter(c) || (c >= U'0' && c <= U'9'); }
bool is_word_punct(char32_t c) {
  return is_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' || c == U',' || c == U'?';
}

// The paragraph cut into chunks: runs of spaces, words, and the pieces of words that may
// end a line. A word breaks after a hyphen that has two letters (or letter, hyphen,
// letter) before it and letter, optional hyphen, letter after it ("well-" / "known", but
// "e-mail" stays whole); a dash of two or more hyphens between words ("yes--no") is a
// chunk of its own.
std::vector<std::u32string> split_chunks(const std::u32string& text) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) { return k < n ? text[k] : U'\0'; };
  auto before = [&](std::size_t k, std::size_t back) { return k >= back ? text[k - back] : U'\0'; };
  // A dash of two or more hyphens at k followed by a word character: its end, else 0.
  auto dash_end = [&](std::size_t k) -> std::size_t {
    std::size_t e = k;
    while (e < n && text[e] == U'-') ++e;
    return e - k >= 2 && e < n && is_word(text[e]) ? e : 0;
  };
  std::vector<std::u32string> chunks;
  std::size_t i = 0;
  while (i < n) {
    std::size_t end = i;
    if (is_space(text[i])) {
      while (end < n && is_space(text[end])) ++end;
    } else if (i > 0 && is_word_punct(text[i - 1]) && dash_end(i)) {
      end = dash_end(i);
    } else {
      // The shortest run of non-blanks that ends at a break: after a breaking hyphen,
      // before a blank or the end, or before a dash.
      for (std::size_t e = i + 1;; ++e) {
        if (at(e) == U'-' && is_letter(before(e, 1)) &&
            (is_letter(before(e, 2)) || (before(e, 2) == U'-' && is_letter(before(e, 3)))) &&
            is_letter(at(e + 1)) && (is_letter(at(e + 2)) || (at(e + 2) == U'-' && is_letter(at(e + 3))))) {
          end = e + 1;
          break;
        }
        if (e >= n || is_space(text[e])) {
          end = e;
          break;
        }
        if (is_word_punct(text[e - 1]) && dash_end(e)) {
          end = e;
          break;
        }
      }
    }
    chunks.push_back(text.substr(i, end - i));
    i = end;
  }
  return chunks;
}

bool is_space_chunk(const std::u32string& chunk) {
  for (char32_t c : chunk)
    if (!is_space(c)) return false;
  return true;
}

std::vector<std::string> split_paragraphs(const std::string& text) {
  std::vector<std::string> paragraphs;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      paragraphs.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(text[i]);
    }
  }
  paragraphs.push_back(std::move(current));
  return paragraphs;
}

bool have_gui_application() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

}  // namespace

std::string capture_failure_text(const std::exception& failure) {
  std::string detail = failure.what() ? failure.what() : "";
  std::size_t begin = 0;
  std::size_t end = detail.size();
  while (begin < end && is_blank(detail[begin])) ++begin;
  while (end > begin && is_blank(detail[end - 1])) --end;
  detail = detail.substr(begin, end - begin);
  if (detail.empty()) detail = type_name(typeid(failure));
  return detail + "\n\n" + capture_advice();
}

std::vector<std::string> wrap_paragraph(const std::string& paragraph, std::size_t columns) {
  if (columns == 0) columns = 1;
  // Tabs move to the next multiple of eight, every other blank becomes a space.
  std::u32string text;
  for (char32_t c : decode_utf8(paragraph)) {
    if (c == U'\t') {
      do text.push_back(U' ');
      while (text.size() % TAB_SIZE != 0);
    } else if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f') {
      text.push_back(U' ');
    } else {
      text.push_back(c);
    }
  }

  std::vector<std::u32string> chunks = split_chunks(text);
  std::reverse(chunks.begin(), chunks.end());  // the next chunk is at the back
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> line;
    std::size_t length = 0;
    // Blanks at the start of every line but the first are dropped.
    if (!lines.empty() && is_space_chunk(chunks.back())) chunks.pop_back();
    while (!chunks.empty() && length + chunks.back().size() <= columns) {
      length += chunks.back().size();
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    if (!chunks.empty() && chunks.back().size() > columns) {
      // A chunk too long for any line fills the rest of this one, preferably up to a hyphen.
      std::u32string& chunk = chunks.back();
      const std::size_t space_left = columns - length;
      std::size_t cut = space_left;
      const std::size_t hyphen = space_left > 0 ? chunk.rfind(U'-', space_left - 1) : std::u32string::npos;
      if (hyphen != std::u32string::npos && hyphen > 0 &&
          chunk.find_first_not_of(U'-') < hyphen)
        cut = hyphen + 1;
      line.push_back(chunk.substr(0, cut));
      chunk.erase(0, cut);
    }
    if (!line.empty() && is_space_chunk(line.back())) line.pop_back();
    if (!line.empty()) {
      std::u32string joined;
      for (const auto& piece : line) joined += piece;
      lines.push_back(encode_utf8(joined));
    }
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::vector<NoticeLine> notice_body_layout(const std::string& text) {
  std::vector<NoticeLine> out;
  int y = BODY_TOP;
  for (const std::string& paragraph : split_paragraphs(text)) {
    for (std::string& line : wrap_paragraph(paragraph)) {
      if (y < NOTICE_HEIGHT) out.push_back({std::move(line), y});
      y += LINE_ADVANCE;
    }
    y += PARAGRAPH_GAP;
  }
  return out;
}

FramePtr render_notice(const std::string& text) {
  auto frame = std::make_shared<Frame>(NOTICE_WIDTH, NOTICE_HEIGHT);
  // Format_RGB32 is 0xffRRGGBB per pixel: B, G, R, 255 in memory, the frame's own form.
  QImage image(frame->pixels.data(), NOTICE_WIDTH, NOTICE_HEIGHT, static_cast<qsizetype>(frame->stride()),
               QImage::Format_RGB32);
  image.fill(qRgb(28, 28, 28));
  // Fonts come from the platform integration, which exists only with a QGuiApplication;
  // touching QFont without one aborts, so without it the notice stays a plain background.
  if (!have_gui_application()) return frame;

  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont title_font = QGuiApplication::font();
  title_font.setPixelSize(TITLE_PIXELS);
  painter.setFont(title_font);
  painter.setPen(QColor(255, 96, 96));
  // drawText takes the baseline: move each line down by its ascent.
  painter.drawText(QPointF(MARGIN, MARGIN + QFontMetricsF(title_font).ascent()), QString::fromUtf8(NOTICE_TITLE));

  QFont body_font = QGuiApplication::font();
  body_font.setPixelSize(BODY_PIXELS);
  painter.setFont(body_font);
  painter.setPen(QColor(230, 230, 230));
  const double ascent = QFontMetricsF(body_font).ascent();
  for (const NoticeLine& line : notice_body_layout(text))
    if (!line.text.empty())
      painter.drawText(QPointF(MARGIN, line.y + ascent), QString::fromStdString(line.text));
  painter.end();
  return frame;
}

}  // namespace veralume
