// Message layouts of the file-clipboard extension and the body reader's limits.
#include <gtest/gtest.h>

#include "common/transfer.h"
#include "helpers.h"

using namespace veralume;
using namespace veralume::transfer;
using veralume::testing::parse_message;
using veralume::testing::ScriptedReader;

namespace {

// Bytes in upper case separated by spaces, the same form as the expected strings below.
std::string hex(const Bytes& b) { return hex_upper(b, ' '); }

}  // namespace

// Each message starts with the message type and the operation. BEGIN goes on with a two-byte name
// length, the name and an eight-byte size; DATA, ABORT and IMAGE with a four-byte length and the
// payload; CAPS and END stop after two bytes. Numbers have the high byte first, which the size 01
// 02 ... 08 makes visible. The length counts the cleaned name, so "../x?" is announced as 1.
TEST(FileWire, PackedLayouts) {
  struct Case {
    const char* what;
    Bytes message;
    const char* expected;
  };
  const Case cases[] = {
      {"begin", pack_file_begin(rfb::MSG_SERVER_FILES, "a.txt", 5),
       "04 01 00 05 61 2E 74 78 74 00 00 00 00 00 00 00 05"},
      {"abort", pack_file_abort(rfb::MSG_SERVER_FILES, "abc"), "04 04 00 00 00 03 61 62 63"},
      {"caps", pack_file_caps(rfb::MSG_SERVER_FILES), "04 00"},
      {"end", pack_file_end(rfb::MSG_SERVER_FILES), "04 03"},
      {"data", pack_file_data(rfb::MSG_CLIENT_FILES, to_bytes("xy")), "07 02 00 00 00 02 78 79"},
      {"empty data", pack_file_data(rfb::MSG_SERVER_FILES, {}), "04 02 00 00 00 00"},
      {"image", pack_file_image(rfb::MSG_CLIENT_FILES, to_bytes("\x89PNG")), "07 05 00 00 00 04 89 50 4E 47"},
      {"big size", pack_file_begin(rfb::MSG_CLIENT_FILES, "d/", 0x0102030405060708ULL),
       "07 01 00 02 64 2F 01 02 03 04 05 06 07 08"},
      // The packer makes the name safe itself.
      {"unsafe name", pack_file_begin(rfb::MSG_SERVER_FILES, "../x?", 0), "04 01 00 01 78 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.message), c.expected) << c.what;
}

TEST(FileWire, LongReasonsAndNamesAreCutAtTheirByteLimits) {
  Bytes abort = pack_file_abort(rfb::MSG_SERVER_FILES, std::string(500, 'r'));
  // The 6 bytes in front are the type, the operation and the four-byte length.
  ASSERT_EQ(abort.size(), 6u + 400u);
  // The length field starts at offset 2 and must hold the cut length, 400, not the original 500.
  // Otherwise the reader would wait for bytes that never come.
  EXPECT_EQ(get_u32(abort.data() + 2), 400u);
  EXPECT_EQ(parse_message(abort).reason, std::string(400, 'r'));

  // Three folders of 180 four-byte characters: the safe form has 3 * 721 = 2163 bytes. The cut
  // at byte 1024 falls inside a character (which then reads as U+FFFD) and drops the trailing "/".
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600
  std::string piece;
  // 180 characters is the limit for one component, so cleaning leaves the piece whole and only the
  // byte limit of the full name cuts.
  for (int i = 0; i < 180; ++i) piece += smile;
  std::string name;
  for (int i = 0; i < 3; ++i) name += piece + "/";
  Bytes begin = pack_file_begin(rfb::MSG_SERVER_FILES, name, 0);
  // The 12 bytes around the name are the type, the operation, the two-byte length and the
  // eight-byte size.
  ASSERT_EQ(begin.size(), 12u + 1024u);
  FileBody body = parse_message(begin);
  EXPECT_EQ(body.op, rfb::FILE_OP_BEGIN);
  // The trailing "/" is what marks a folder, so a folder name that is cut here arrives as a file
  // name.
  EXPECT_FALSE(is_folder_name(body.name));
  // 1024 = 721 + 303: one whole folder and "/", then 75 whole characters and 3 bytes of the next.
  std::string expected = piece + "/";
  for (int i = 0; i < 75; ++i) expected += smile;
  // The 3 bytes left of the 76th character form one truncated sequence and read as a single
  // replacement character.
  expected += "\xEF\xBF\xBD";
  EXPECT_EQ(body.name, expected);
}

TEST(FileWire, OversizedImageIsRefusedByThePacker) {
  // The limit itself is still allowed; one byte more is refused.
  EXPECT_NO_THROW(pack_file_image(rfb::MSG_SERVER_FILES, Bytes(rfb::FILE_IMAGE_MAX)));
  // Caught by hand instead of with EXPECT_THROW, because the text of the error is checked as well.
  try {
    pack_file_image(rfb::MSG_SERVER_FILES, Bytes(rfb::FILE_IMAGE_MAX + 1));
    FAIL() << "no error";
  } catch (const FileMessageError& e) {
    EXPECT_STREQ(e.what(), "image too large");
  }
}

TEST(FileWire, EveryOperationRoundTrips) {
  // The size does not fit in 32 bits, so a field or variable that is too narrow would change it.
  FileBody b = parse_message(pack_file_begin(rfb::MSG_CLIENT_FILES, "Photos/a.jpg", 123456789012ULL));
  EXPECT_EQ(b.op, rfb::FILE_OP_BEGIN);
  EXPECT_EQ(b.name, "Photos/a.jpg");
  EXPECT_EQ(b.size, 123456789012ULL);

  // A full chunk is the largest DATA payload the reader accepts.
  Bytes chunk(rfb::FILE_CHUNK, 0xAB);
  b = parse_message(pack_file_data(rfb::MSG_CLIENT_FILES, chunk));
  EXPECT_EQ(b.op, rfb::FILE_OP_DATA);
  EXPECT_EQ(b.data, chunk);

  b = parse_message(pack_file_abort(rfb::MSG_CLIENT_FILES, "nope"));
  EXPECT_EQ(b.op, rfb::FILE_OP_ABORT);
  EXPECT_EQ(b.reason, "nope");

  b = parse_message(pack_file_image(rfb::MSG_CLIENT_FILES, to_bytes("png")));
  EXPECT_EQ(b.op, rfb::FILE_OP_IMAGE);
  EXPECT_EQ(b.png, to_bytes("png"));

  for (std::uint8_t type : {rfb::MSG_CLIENT_FILES, rfb::MSG_SERVER_FILES}) {
    EXPECT_EQ(parse_message(pack_file_caps(type)).op, rfb::FILE_OP_CAPS);
    EXPECT_EQ(parse_message(pack_file_end(type)).op, rfb::FILE_OP_END);
  }
  // An empty name is legal on the wire; what the receiver makes of it is its business.
  Bytes raw = {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 7};
  ScriptedReader r{raw};
  // The operation is passed in because the type and operation bytes are not part of the body.
  // std::ref keeps the reader from being copied, so a test can look at its position and requests
  // afterwards.
  b = read_file_body(std::ref(r), rfb::FILE_OP_BEGIN);
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.size, 7u);
}

TEST(FileWire, LengthsAreCheckedBeforeAnyPayloadIsRead) {
  struct Case {
    std::uint8_t op;
    // Only the length field: two bytes for BEGIN, four for the others.
    Bytes header;
    const char* error;  // nullptr: accepted
    std::size_t payload;
  };
  // Each limit is tried at its exact value and one above it: 65536 for a chunk, 1024 for a name,
  // 400 for a reason and 16777216 for an image. FF FF FF FF also shows that the length is not
  // taken as a negative number.
  const Case cases[] = {
      {rfb::FILE_OP_DATA, {0x00, 0x01, 0x00, 0x00}, nullptr, 65536},
      {rfb::FILE_OP_DATA, {0x00, 0x01, 0x00, 0x01}, "file chunk too large", 0},
      {rfb::FILE_OP_DATA, {0xFF, 0xFF, 0xFF, 0xFF}, "file chunk too large", 0},
      {rfb::FILE_OP_BEGIN, {0x04, 0x00}, nullptr, 1024},
      {rfb::FILE_OP_BEGIN, {0x04, 0x01}, "file name too long", 0},
      {rfb::FILE_OP_ABORT, {0x00, 0x00, 0x01, 0x90}, nullptr, 400},
      {rfb::FILE_OP_ABORT, {0x00, 0x00, 0x01, 0x91}, "abort reason too long", 0},
      {rfb::FILE_OP_IMAGE, {0x01, 0x00, 0x00, 0x00}, nullptr, 16777216},
      {rfb::FILE_OP_IMAGE, {0x01, 0x00, 0x00, 0x01}, "image too large", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " header " << hex(c.header));
    FileBodyReader reader(c.op);
    // Before it is fed anything, the reader asks for just the length field.
    ASSERT_EQ(reader.need(), c.header.size());
    if (c.error) {
      try {
        reader.feed(c.header);
        FAIL() << "accepted";
      } catch (const FileMessageError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    reader.feed(c.header);
    // For BEGIN this is the name alone, 1024 and not 1032; the eight bytes of the size are asked
    // for in a later step.
    EXPECT_EQ(reader.need(), c.payload);
  }
}

TEST(FileWire, UnknownOperationsFailWithoutReading) {
  // 6 is the first value after the known operations 0 to 5, and 255 is the largest that fits in
  // the byte.
  for (int op : {6, 7, 200, 255}) {
    // Plenty of bytes are available, so the failure cannot come from a stream that ran out.
    ScriptedReader r{Bytes(64, 0)};
    try {
      read_file_body(std::ref(r), static_cast<std::uint8_t>(op));
      FAIL() << "op " << op << " accepted";
    } catch (const FileMessageError& e) {
      EXPECT_EQ(std::string(e.what()), "bad file operation " + std::to_string(op));
    }
    EXPECT_TRUE(r.requests.empty());
  }
}

TEST(FileWire, ReaderAsksForHeaderThenPayloadAndStopsAtTheBodyEnd) {
  Bytes begin = pack_file_begin(rfb::MSG_CLIENT_FILES, "abc", 9);
  // Skips the type and operation bytes, which the caller has already consumed when the body is
  // read.
  Bytes stream(begin.begin() + 2, begin.end());
  put_bytes(stream, std::string_view("NEXT"));  // the following message must stay unread
  ScriptedReader r{stream};
  FileBody b = read_file_body(std::ref(r), rfb::FILE_OP_BEGIN);
  EXPECT_EQ(b.name, "abc");
  // Name length, name, size. Asking for exactly these amounts is what keeps the next message in
  // the stream.
  EXPECT_EQ(r.requests, (std::vector<std::size_t>{2, 3, 8}));
  EXPECT_EQ(r.pos, stream.size() - 4);

  // A refused announcement costs only its length field.
  ScriptedReader big{Bytes{0x01, 0x00, 0x00, 0x01}};
  EXPECT_THROW(read_file_body(std::ref(big), rfb::FILE_OP_IMAGE), FileMessageError);
  // The image length is one above the limit, so the reader stops after these 4 bytes and requests
  // no payload.
  EXPECT_EQ(big.requests, (std::vector<std::size_t>{4}));

  // A stream that ends inside a body fails with the stream's own error.
  ScriptedReader cut{Bytes{0x00, 0x00, 0x00, 0x05, 'a', 'b'}};
  // The header announces 5 bytes but only 2 follow, so it is the payload read that fails.
  EXPECT_THROW(read_file_body(std::ref(cut), rfb::FILE_OP_DATA), std::runtime_error);
}

TEST(FileWire, MalformedUtf8InNamesAndReasonsReadsAsReplacement) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A sequence that begins correctly and breaks off gives one replacement for all its bytes, as in
  // "a" followed by E2 82. Where the second byte is already not allowed after the first, each byte
  // is replaced by itself, so the three bytes of a surrogate give three. An intact character after
  // the break, like the "x" in the last case, is kept.
  const Case cases[] = {
      {"ok\xC3\xA9", "ok\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"a\xE2\x82", "a" + R},                    // truncated sequence: one replacement
      {"\xC0\xAF", R + R},                       // overlong form: each byte
      {"\xED\xA0\x80", R + R + R},               // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {"\xE2\x82x", R + "x"},
  };
  for (const Case& c : cases) {
    Bytes body;
    // The length counts raw bytes, before decoding replaces anything. ABORT is used because its
    // body is nothing but a length and a text.
    put_u32(body, static_cast<std::uint32_t>(c.raw.size()));
    put_bytes(body, std::string_view(c.raw));
    ScriptedReader r{body};
    // The input is shown in hex on failure, since these bytes are not printable text.
    EXPECT_EQ(read_file_body(std::ref(r), rfb::FILE_OP_ABORT).reason, c.decoded) << hex(to_bytes(c.raw));
  }
}
