// Host tests of the UEFI stub's levelled messages: which levels each log
// level shows, the "EFI stub: " prefix, the bounded buffer with its truncation
// notice, and the UTF-8 to UTF-16 console conversion with its chunks.
#include "efi/stub/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every text that reached OutputString, one entry per call.
std::vector<std::u16string> console_calls;

// Plays the firmware's OutputString. Each call becomes its own entry so that tests can check where
// chunks end, and the text must be zero-terminated because the string is built from a bare
// pointer. The result 0 is the EFI success status.
std::uint64_t capture_output_string(const char16_t* text) {
  console_calls.emplace_back(text);
  return 0;
}

// The units of all calls, joined.
std::u16string console_text() {
  std::u16string all;
  for (const std::u16string& call : console_calls) all += call;
  return all;
}

// Turns each char into one unit without decoding, so it is right for ASCII alone; the expected
// texts passed to it stay below 0x80.
std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The log level and the console hook are globals shared with the stub code, so they are set before
// each test and put back afterwards; otherwise a test that lowers the level or removes the console
// would change the next one.
class StubMessages : public testing::Test {
 protected:
  void SetUp() override {
    console_calls.clear();
    stub_log_level = stub_log_level_default;
    stub_console.output_string = capture_output_string;
  }
  void TearDown() override {
    stub_console = {};
    stub_log_level = stub_log_level_default;
  }
};

// At log level 3 the level "2" row is shown while the error row is not, so a message needs a level
// below the log level. Texts without a level, and those marked "c", pass at every log level tried
// here and get no prefix.
TEST_F(StubMessages, each_log_level_shows_the_levels_below_it_and_every_unlevelled_text) {
  struct row {
    std::int32_t log_level;
    const char* format;
    const char* shown;  // null: filtered out
  };
  const row rows[] = {
      {7, STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n", "EFI stub: ERROR: Failed to decompress kernel\r\n"},
      {7, STUB_LOG_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n"},
      {7, STUB_LOG_INFO "Loaded\n", "EFI stub: Loaded\r\n"},
      {7, STUB_LOG_DEBUG "DEBUG: d\n", nullptr},
      {7, "\001" "0" "emergency\n", "EFI stub: emergency\r\n"},
      {7, "Available graphics modes are 0-%u\n", "Available graphics modes are 0-5\r\n"},
      {7, "\001" "c" "continued\n", "continued\r\n"},
      {3, STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n", nullptr},
      {3, STUB_LOG_WARNING "WARNING: w\n", nullptr},
      {3, STUB_LOG_INFO "Loaded\n", nullptr},
      {3, STUB_LOG_DEBUG "DEBUG: d\n", nullptr},
      {3, "\001" "2" "critical\n", "EFI stub: critical\r\n"},
      {3, "plain\n", "plain\r\n"},
      {3, "\001" "c" "continued\n", "continued\r\n"},
      {10, STUB_LOG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n"},
      {10, STUB_LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n"},
      {10, "plain\n", "plain\r\n"},
      // SOH followed by anything else: no level, and the format is printed whole.
      {3, "\001" "8" "x", "\001" "8x"},
      {3, "\001" "x", "\001" "x"},
  };
  for (const row& r : rows) {
    console_calls.clear();
    stub_log_level = r.log_level;
    // Formats without a conversion ignore the surplus argument, so one call serves the whole
    // table.
    const int result = stub_log_message(r.format, 5u);  // the argument of the mode list
    SCOPED_TRACE(testing::Message() << "level " << r.log_level << " format " << r.format);
    if (!r.shown) {
      // A filtered message reports 0 and makes no console call at all, not even one for the
      // prefix.
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(console_calls.empty());
      continue;
    }
    EXPECT_EQ(console_text(), widen(r.shown));
    EXPECT_GT(result, 0);
  }
}

// "abc=42\n" counts 7: neither the prefix nor the carriage return added on the console is
// included. The second format has no line feed, so no carriage return appears either.
TEST_F(StubMessages, result_is_the_formatted_length_without_the_prefix) {
  EXPECT_EQ(stub_log_message(STUB_LOG_INFO "%s=%d\n", "abc", 42), 7);
  EXPECT_EQ(console_text(), u"EFI stub: abc=42\r\n");
  console_calls.clear();
  EXPECT_EQ(stub_log_message("%x", 0xbeefu), 4);
  EXPECT_EQ(console_text(), u"beef");
}

// The limit covers the formatted text and not the prefix. 255 bytes still fit; with 256 the result
// turns to -1, the first 255 bytes are printed all the same, and the notice follows them directly.
TEST_F(StubMessages, a_message_beyond_255_bytes_is_cut_and_followed_by_the_notice) {
  struct row {
    std::size_t length;
    int result;
    bool truncated;
  };
  for (const row& r : {row{254, 254, false}, row{255, 255, false}, row{256, -1, true}, row{300, -1, true}}) {
    console_calls.clear();
    const std::string text(r.length, 'm');
    // The text goes through "%s", so it is the formatted length that meets the limit, not the
    // length of the format.
    EXPECT_EQ(stub_log_message(STUB_LOG_WARNING "%s", text.c_str()), r.result) << r.length;
    std::string expected = "EFI stub: " + text.substr(0, 255);
    if (r.truncated) expected += "[Message truncated]\r\n";
    EXPECT_EQ(console_text(), widen(expected)) << r.length;
  }
}

TEST_F(StubMessages, nothing_breaks_without_a_console) {
  stub_console = {};
  // "ERROR: 1\n" has 9 characters: the result is the same whether or not a console is there to
  // print it.
  EXPECT_EQ(stub_log_message(STUB_LOG_ERROR "ERROR: %d\n", 1), 9);
  EXPECT_EQ(console_out_utf16(u"x"), 0u);
  EXPECT_TRUE(console_calls.empty());
}

// A sequence that is not valid UTF-8 is not replaced by a marker: its bytes come out as units of
// the same value. Thus e2 82 ac gives 20ac, but e2 82 followed by 'A' gives e2, 82 and 'A', so the
// byte that broke the sequence is not swallowed.
TEST_F(StubMessages, utf8_becomes_utf16_and_invalid_bytes_pass_one_unit_each) {
  struct row {
    const char* name;
    std::string bytes;
    std::u16string units;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x82A" would
  // be one escape. Surrogate pairs are listed as units: U+1F600 less 0x10000 is 0xf600, which
  // splits into d83d and de00.
  const row rows[] = {
      {"line feed", "a\nb", u"a\r\nb"},
      {"two line feeds", "\n\n", u"\r\n\r\n"},
      {"two bytes", "\xc3\xa9", u"\u00e9"},
      {"three bytes", "\xe2\x82\xac", u"\u20ac"},
      {"highest of three", "\xef\xbf\xbf", u"\uffff"},
      {"four bytes", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
      {"highest code point", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xf4, 0x90, 0x80, 0x80}},
      {"overlong two", "\xc0\x80", {0xc0, 0x80}},
      {"overlong three", "\xe0\x9f\xbf", {0xe0, 0x9f, 0xbf}},
      {"overlong four", "\xf0\x8f\xbf\xbf", {0xf0, 0x8f, 0xbf, 0xbf}},
      {"encoded surrogate", "\xed\xa0\x80", {0xed, 0xa0, 0x80}},
      {"lead byte before the end", "\xe2", {0xe2}},
      {"missing continuation", "\xe2\x82" "A", {0xe2, 0x82, 'A'}},
      {"stray continuation", "\x80" "a", {0x80, 'a'}},
      {"five leading ones", "\xf8\x88\x80\x80\x80", {0xf8, 0x88, 0x80, 0x80, 0x80}},
      {"all ones", "\xff", {0xff}},
      {"control bytes", "\x01\x7f", {0x01, 0x7f}},
  };
  for (const row& r : rows) {
    console_calls.clear();
    console_out_utf8(r.bytes.c_str());
    // Stops the test here if there was no call, since the next line reads the first entry.
    ASSERT_EQ(console_calls.size(), 1u) << r.name;
    EXPECT_EQ(console_calls[0], r.units) << r.name;
  }
}

// The chunk length is checked between characters, so a line feed's two units or a surrogate pair
// are never split. After 125 letters there is still room, the two units make 127, and the
// remaining 'b' goes out alone. An empty text makes no call.
TEST_F(StubMessages, long_texts_reach_the_console_in_chunks_of_at_most_126_units_and_a_character) {
  struct row {
    const char* name;
    std::string text;
    std::vector<std::size_t> chunks;  // units per call
  };
  const row rows[] = {
      {"300 letters", std::string(300, 'a'), {126, 126, 48}},
      {"126 letters", std::string(126, 'a'), {126}},
      {"127 letters", std::string(127, 'a'), {126, 1}},
      {"a line feed at the edge", std::string(125, 'a') + "\nb", {127, 1}},
      {"a surrogate pair at the edge", std::string(125, 'a') + "\xf0\x9f\x98\x80" "b", {127, 1}},
      {"empty", "", {}},
  };
  for (const row& r : rows) {
    console_calls.clear();
    console_out_utf8(r.text.c_str());
    std::vector<std::size_t> chunks;
    for (const std::u16string& call : console_calls) chunks.push_back(call.size());
    EXPECT_EQ(chunks, r.chunks) << r.name;
  }
}

// The level is looked up at each message and not fixed by the first one. A message hidden under
// quiet is not kept for later: the final text holds one copy of the error, from the call made
// after the change to debug.
TEST_F(StubMessages, quiet_hides_errors_until_a_later_debug_shows_everything) {
  stub_log_level = stub_log_level_quiet;
  EXPECT_EQ(stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n"), 0);
  stub_log_level = stub_log_level_debug;
  EXPECT_GT(stub_log_message(STUB_LOG_ERROR "ERROR: Failed to decompress kernel\n"), 0);
  EXPECT_GT(stub_log_message(STUB_LOG_DEBUG "DEBUG: shown\n"), 0);
  EXPECT_EQ(console_text(), u"EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: DEBUG: shown\r\n");
}

}  // namespace
