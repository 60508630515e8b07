// The bounds on what outside input may make the program hold or do, in one place. Each is checked
// where the input enters, and a breach is answered as an ordinary error, never a crash.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kavro::base {

// The stack of every thread that parses or walks outside input: kMaxJSONDepth is chosen so that
// the deepest walk fits in it many times over, also with the sanitizers' larger frames.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;

// The deepest nesting of arrays and objects a JSON reader accepts. The recursive code after the
// reader (the writer, value copies, schema normalising and validation, the tools, the replica's
// writes) takes up to some KiB of stack per level under the sanitizers: at four times this depth
// it all still fits in kWorkerStackBytes. No document the program reads nests nearly as deep.
inline constexpr std::size_t kMaxJSONDepth = 256;

// The values one JSON text may hold, counting every scalar, array, object and member name; a
// reader refuses the text at the next one. Read, a value takes some tens of bytes whatever its
// text: [{},{},...] becomes about thirty times its length, and a line of 40 MiB would take more
// than a gigabyte. No document the program reads holds nearly as many; at this bound a text
// becomes at most some tens of megabytes beside its strings.
inline constexpr std::size_t kMaxJSONValues = std::size_t{1} << 20;

// The most one JSON value takes once read, beside the bytes of its text: its place in a container
// grown by doubling, an empty object's or array's own storage, a member's entry in the index of
// a large object (some 60 bytes measured, and the allocator's own).
inline constexpr std::size_t kJSONValueBytes = 96;

// The longest number a JSON reader accepts, in bytes. Its lexer holds a number as text, twice,
// and quotes it whole in its error: a line that was one number of 39 MiB took 330 MB. No number
// written needs nearly as many digits as a double holds.
inline constexpr std::size_t kMaxJSONNumberBytes = std::size_t{64} << 10;

// The longest request line on the daemon's socket and the longest message `kavro mcp serve`
// reads: room for an attachment of the largest size as base64 text.
inline constexpr std::size_t kMaxRequestLine = std::size_t{40} << 20;

// The bytes of request lines kavrod.sock reads and parses at once across its connections, each
// line counted, as its bytes arrive, as what parsing them may make the daemon hold: kLineCopies
// times its text, and kJSONValueBytes for each value the bytes that came may hold. The first of
// the lines held may pass the budget, so that those which came later cannot keep it from
// finishing.
inline constexpr std::size_t kLineBudgetBytes = std::size_t{64} << 20;

// What each request line may hold, counted so, beside kLineBudgetBytes: a line within it (ping,
// sync_status, an ordinary tool call) never waits behind large ones, and a line past it takes
// only the rest from the budget. kMaxDaemonConnections lines hold at most 32 MiB of it at once.
inline constexpr std::size_t kLineAllowanceBytes = std::size_t{128} << 10;

// How many times its text a request line takes while it is parsed: the line as read, its texts
// in the value parsed from it, and in the request built from that value. A byte that is not ASCII
// counts as three bytes of text: the reader may put the replacement character's three in its place.
inline constexpr std::size_t kLineCopies = 3;

// The bytes of app request bodies held at once across all connections, each body's bytes counted
// kBodyCopies times as they arrive, so a body that never comes holds nothing. The first of the
// bodies held may pass the budget, so that those which came later cannot keep it from finishing:
// at most the budget and one body are held.
inline constexpr std::size_t kBodyBudgetBytes = std::size_t{64} << 20;

// How many times its length a body takes while its route holds it: the text as read and the value
// decoded from it, then the value and the text written of it for the replica, beside the
// replica's own copy of that text as it stores it.
inline constexpr std::size_t kBodyCopies = 3;

// How long, in all, an app request waits for its body's bytes to fit in kBodyBudgetBytes before
// it is answered 503.
inline constexpr std::chrono::milliseconds kBodyBudgetWait{5000};

// The heap is trimmed when the last of the held request bodies is let go after a burst
// that held at least this much, so a burst's memory goes back to the system.
inline constexpr std::size_t kTrimAfterBurstBytes = std::size_t{8} << 20;

// A send loop that goes idle after sending batches of at least this much since it last trimmed
// the heap trims it: each batch took a few times its bytes while it was formed and sent.
inline constexpr std::size_t kTrimAfterSentBytes = std::size_t{1} << 20;

// Connections kavrod.sock serves at once; one more is answered with an error line and closed.
inline constexpr std::size_t kMaxDaemonConnections = 256;

// Connections app.sock serves at once; one more is answered 503 and closed.
inline constexpr std::size_t kMaxAppConnections = 256;

// The request line and header fields of one app.sock request together; more is answered 431.
inline constexpr std::size_t kAppHeaderBytes = std::size_t{1} << 20;

// How long an app.sock connection may idle between requests before it is closed, so that the
// connections kept alive that nobody uses give their places back. The app's client opens anew.
inline constexpr std::chrono::milliseconds kAppIdleTimeout{10000};

// How long one app.sock request body may keep the daemon waiting for its next bytes; a body whose
// bytes stop coming for longer is cut and its connection closed. A body that keeps coming is read
// however long it takes: it holds one connection's place and, in kBodyBudgetBytes, only the bytes
// that came, and its route's limit ends it.
inline constexpr std::chrono::milliseconds kAppBodyStall{10000};

// The most text (its lines as decoded) one bootstrap of an organisation may bring: far beyond a
// real account's first sync, yet an end for a server that sends rows for ever, which would fill
// the disk with the rows kept until the end.
inline constexpr std::uint64_t kMaxBootstrapBytes = std::uint64_t{2} << 30;
// How long a bootstrap may take: kMaxBootstrapTime from its request on, and beyond it a second for
// each kMinBootstrapRate bytes of the rows it brought (their text as decoded). A first sync that
// keeps bringing rows over a slow link goes on to its end, however long that takes (300 MB at
// 50 KB/s takes close to two hours); a server that trickles less is given up, as the stall limit
// gives up one that sends almost nothing.
inline constexpr std::chrono::hours kMaxBootstrapTime{1};
inline constexpr std::uint64_t kMinBootstrapRate = std::uint64_t{16} << 10;

// The most text a refetch of one sync group or one model may bring: it is held whole in memory,
// its rows decoded, until one transaction writes it.
inline constexpr std::uint64_t kMaxRefetchBytes = std::uint64_t{256} << 20;

}  // namespace kavro::base
