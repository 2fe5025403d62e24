// The batch format's constants and plain types, which every layer above
// the reader shares: the batch marker, the reader's sizes and bounds, and
// the classes the head notes give head lines. Includes nothing of the
// program.
#ifndef VESKA_BATCH_FORMAT_H_
#define VESKA_BATCH_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace veska {

// Bytes asked of each read by default: 32767, the largest a signed 16-bit
// count holds, which is what the batch format's tools have always read
// with. Batch lines are found wherever the reads fall, so nothing written
// depends on the size.
inline constexpr size_t kBagBufSize = 32767;

// Bytes of the program's own reader's buffer, asked of each read, and so
// of each block the read-ahead reads: a block is handed to the reader whole
// in exchange for its buffer. Reads this large make few system calls,
// which cost more than the copying on a virtual machine, and few
// hand-overs between the read-ahead thread and the filtering, while a
// block still fits the processor's second-level cache for the notes the
// read-ahead thread takes of it. The notes' limits are held to it
// (head_notes.cc).
inline constexpr size_t kFeedReadSize = 262144;

// Bytes of the first read of a batch file, a short one: enough to tell how
// it is packed, and the whole of most small batch files, so that a small
// file is read in one call.
inline constexpr size_t kFirstRead = 65536;
static_assert(kFirstRead <= kFeedReadSize);

// A line longer than this (bytes before its LF) is split: its first
// kMaxLineLen bytes come back as one line and the rest as the next.
inline constexpr size_t kMaxLineLen = 1048576;

// How far past the reader's fill an article's byte count is followed to see
// whether it checks out: the bytes up to its end are read ahead and held
// until the reader gets to them. A count that reaches farther is not
// checked, and the next batch line ends its article.
inline constexpr size_t kMaxCountReach = size_t{32} << 20;

// The batch marker: a batch line is these 9 bytes at the first byte of the
// file or right after a LF.
inline constexpr char kBatchMarker[] = "#! rnews ";
inline constexpr size_t kBatchMarkerLen = 9;

// The bytes of head lines stored for one head, their LFs counted: the slot
// table grows as a head needs it, up to this. A line past it is not stored.
inline constexpr size_t kMaxHeadBytes = size_t{32} << 20;

// The classes the head notes give head lines.
inline constexpr uint32_t kLineEndsHead = 1;    // no colon, and no header before it continues
inline constexpr uint32_t kLineFolded = 2;      // continues the header line before it
inline constexpr uint32_t kLineIncluded = 4;    // a header line that goes into the output
inline constexpr uint32_t kLineNewsgroups = 8;  // a header line holding "Newsgroups:"

}  // namespace veska

#endif  // VESKA_BATCH_FORMAT_H_
