// The pgoutput decoder on messages built byte by byte: a transaction is
// handed over whole at its commit with its rows' values by column; what a
// follower does not expect, or a message cut short anywhere, is a surprise
// that leaves the decoder usable.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Pg/Pgoutput.hpp"
#include "Platform/Warnings.hpp"

namespace {

using Platform::Pg::PgoutputDecoder;
using Platform::Pg::RowChange;

// Messages are joined from literals and temporaries.
QUORVEL_FALSE_RESTRICT_BEGIN
std::string be(std::uint64_t v, int size) {
  std::string out;
  // Most significant byte first, as the protocol sends integers: be(16384, 4) gives the bytes 00
  // 00 40 00. Bits of v above the given size are dropped.
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
// The terminator is built with a count, since appending the literal "\0" would add nothing.
std::string cstr(const std::string& s) { return s + std::string(1, '\0'); }

// Final LSN, commit time and transaction id, 21 bytes with the leading letter.
std::string begin() { return "B" + be(0x100, 8) + be(7, 8) + be(42, 4); }
std::string commit(std::uint64_t lsn, std::uint64_t end) {
  return "C" + be(0, 1) + be(lsn, 8) + be(end, 8) + be(7, 8);
}
// Relation 16384 "public"."messages" (id uuid, association_key text).
std::string relation() {
  // After the replica identity "d" and the column count, each column has its flags (1 marks the
  // key), name, type OID (2950 is uuid, 25 is text) and type modifier, where 0xffffffff is -1,
  // none.
  return "R" + be(16384, 4) + cstr("public") + cstr("messages") + "d" + be(2, 2) + be(1, 1) +
         cstr("id") + be(2950, 4) + be(0xffffffff, 4) + be(0, 1) + cstr("association_key") +
         be(25, 4) + be(0xffffffff, 4);
}
std::string text(const std::string& v) { return "t" + be(v.size(), 4) + v; }
// Takes columns already encoded, so a caller can mix text() with the bare markers "n" for null and
// "u" for an unchanged value that was not sent.
std::string tuple(const std::string& a, const std::string& b) { return be(2, 2) + a + b; }
std::string insert(const std::string& id, const std::string& key) {
  return "I" + be(16384, 4) + "N" + tuple(text(id), text(key));
}
QUORVEL_FALSE_RESTRICT_END

TEST(Pgoutput, HandsATransactionOverWholeAtItsCommit) {
  PgoutputDecoder d;
  // Row messages carry only the relation's number, so its description has to be fed before them.
  EXPECT_TRUE(d.Feed(relation()).Surprise.empty());
  EXPECT_TRUE(d.Feed(begin()).Surprise.empty());
  EXPECT_TRUE(d.InTransaction());
  // Without the explicit length the string would end at the embedded zero, after "k".
  const std::string key("k\0ey", 4);  // values are bytes with their length
  // The update carries an old key tuple after "K" and then the new one after "N".
  for (const auto& m : {insert("id-1", key), insert("id-2", ""),
                        "U" + be(16384, 4) + "K" + tuple(text("id-1"), "n") + "N" +
                            tuple(text("id-1"), "u")}) {
    auto out = d.Feed(m);
    EXPECT_TRUE(out.Surprise.empty()) << out.Surprise;
    EXPECT_FALSE(out.Committed);
  }
  // Both positions need more than 32 bits and differ, so a truncated or swapped field would show.
  auto done = d.Feed(commit(0x16B374D848, 0x16B374D878));
  ASSERT_TRUE(done.Committed);
  EXPECT_FALSE(d.InTransaction());
  EXPECT_EQ(done.Committed->CommitLsn, 0x16B374D848u);
  EXPECT_EQ(done.Committed->EndLsn, 0x16B374D878u);
  const auto& rows = done.Committed->Changes;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].What, RowChange::Kind::Insert);
  EXPECT_EQ(rows[0].Of->Name, "messages");
  EXPECT_EQ(rows[0].Of->Namespace, "public");
  // Value gives a pointer, null for an unknown column, to a value that may itself be absent, hence
  // the two dereferences.
  EXPECT_EQ(**rows[0].Value("id"), "id-1");
  EXPECT_EQ(**rows[0].Value("association_key"), key);
  // A text of length zero is a present, empty value, not an absent one.
  EXPECT_EQ(**rows[1].Value("association_key"), "");
  EXPECT_EQ(rows[2].What, RowChange::Kind::Update);
  EXPECT_FALSE(*rows[2].Value("association_key"));  // unchanged, left out
  EXPECT_EQ(rows[2].Value("no such column"), nullptr);
}

TEST(Pgoutput, SurprisesLeaveTheDecoderUsable) {
  const std::string full = insert("id-1", "key");
  struct Case {
    std::string Message;
    std::string Surprise;
  } cases[] = {
      {"", "an empty message"},
      {"D" + be(16384, 4) + "K" + tuple(text("id-1"), "n"), "a delete"},
      {"T" + be(1, 4) + be(0, 1) + be(16384, 4), "a truncate"},
      {"Y" + be(99999, 4) + cstr("public") + cstr("mood"), "a type message"},
      {"Z", "a message of unknown kind 'Z'"},
      {"I" + be(99, 4) + "N" + tuple(text("a"), text("b")), "a change of a relation never described"},
      {"I" + be(16384, 4) + "N" + be(1, 2) + text("a"), "a change of messages with another number of columns"},
      {"I" + be(16384, 4) + "N" + tuple("b" + be(1, 4) + "x", text("b")), "a change message of unknown form"},
      {"I" + be(16384, 4) + "X", "a change message of unknown form"},
      {commit(1, 2), "a commit outside a transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Surprise);
    PgoutputDecoder d;
    d.Feed(relation());
    // This case needs no transaction open; the others get one, so that only the message itself can
    // surprise.
    if (c.Surprise != "a commit outside a transaction") d.Feed(begin());
    auto out = d.Feed(c.Message);
    EXPECT_EQ(out.Surprise, c.Surprise);
    EXPECT_FALSE(out.Committed);
    // The next transaction decodes as ever.
    if (!d.InTransaction()) d.Feed(begin());
    // The relation is not fed again: its description must outlast the surprise.
    d.Feed(full);
    auto done = d.Feed(commit(3, 4));
    ASSERT_TRUE(done.Committed);
    // Exactly one row: the surprising message left none of its own in the transaction.
    ASSERT_EQ(done.Committed->Changes.size(), 1u);
    EXPECT_EQ(**done.Committed->Changes[0].Value("association_key"), "key");
  }
}

TEST(Pgoutput, AMessageCutShortAnywhereIsASurprise) {
  for (const std::string& m : {begin(), commit(1, 2), relation(), insert("id-1", "key")}) {
    // Starts at one byte because an empty message has a surprise of its own, and stops one short
    // of the whole message.
    for (std::size_t n = 1; n < m.size(); ++n) {
      PgoutputDecoder d;
      if (m[0] != 'R') d.Feed(relation());
      // An insert or commit gets the state it needs first, or a complaint about a missing
      // transaction could hide the one about the cut.
      if (m[0] == 'I' || m[0] == 'C') d.Feed(begin());
      auto out = d.Feed(m.substr(0, n));
      EXPECT_NE(out.Surprise.find("cut short"), std::string::npos)
          << m[0] << " cut at " << n << ": " << out.Surprise;
      EXPECT_FALSE(out.Committed);
    }
  }
}

TEST(Pgoutput, LsnTextReadsBackAndNothingElseReadsAsOne) {
  for (std::uint64_t lsn : {0ull, 0x16B374D848ull, 0xFFFFFFFFFFFFFFFFull}) {
    auto text = Platform::Pg::LsnText(lsn);
    EXPECT_EQ(Platform::Pg::ParseLsn(text), lsn) << text;
  }
  // The upper and lower 32 bits in hexadecimal: 0x16 before the slash, 0xB374D848 after it.
  EXPECT_EQ(Platform::Pg::LsnText(0x16B374D848), "16/B374D848");
  // The last one has a first half of 2^32, one more than 32 bits can hold.
  for (const char* bad : {"", "/", "1/", "/1", "1/2/3", "g/1", "1 /2", "100000000/0"})
    EXPECT_FALSE(Platform::Pg::ParseLsn(bad)) << bad;
}

}  // namespace
