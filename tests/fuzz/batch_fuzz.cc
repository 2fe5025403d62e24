// The batch reader and the unpacker under the fuzzer.
//
// Reader: the input after a small header is a batch file. The header
// chooses the reader's buffer size, the lengths of the source's reads, an
// optional read failure, reading ahead in a thread, and the order in which
// next_batch, copy_batch, read_line and next_line_in_fill are called. Every
// call is checked against a plain model of the file: the text copied, the
// batch lines and the lines read must be exactly the file's bytes, with
// batch lines exactly where "#! rnews " starts the file or follows a LF,
// whatever the reads.
//
// Unpacker: the input becomes a compressed batch file (an unbatch line
// and a magic number before the fuzzer's bytes, or the fuzzer's bytes
// gzipped, whole or damaged), read directly or ahead in a thread. Whatever
// it holds, reading it must end in a batch or a failed read; a stream that
// is known good must unpack to exactly what was packed.
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "fuzz_common.h"
#include "lists.h"
#include "read_ahead.h"
#include "unpack.h"

namespace veska::fuzz {
namespace {

constexpr size_t kBufSizes[] = {1, 2, 3, 8, 9, 10, 11, 17, 64, 100, 4096, kBagBufSize};

// Unpacked bytes read from one input at most: a small stream that unpacks
// to more than this has shown that it ends in bounded memory.
constexpr size_t kMaxUnpacked = size_t{64} << 20;

struct string_sink final : batch_sink {
  void put(const char* data, size_t len) override { text.append(data, len); }
  std::string text;
};

struct counting_sink final : batch_sink {
  void put(const char*, size_t len) override { bytes += len; }
  size_t bytes = 0;
};

// A small generator for the order of the calls.
struct ops {
  uint32_t state;
  int next() {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) % 4);
  }
};

std::string where(size_t pos, int op) {
  return "at byte " + std::to_string(pos) + ", call " + std::to_string(op);
}

// The head notes' classes with no header types listed.
const line_matcher& no_types() {
  static const line_matcher types;
  return types;
}

// Drives `reader`, attached to a source of the bytes `text`, to the end in
// the order `order` gives, checking each call against the model. With
// `fails`, the source fails right after the last byte of `text`.
void check_reader(conf_page& reader, std::string_view text, bool fails, ops order) {
  const std::vector<size_t> starts = model_batch_starts(text);
  auto next_start = [&](size_t from) {
    for (size_t s : starts) {
      if (s >= from) return s;
    }
    return text.size();
  };
  auto line_end = [&](size_t from) {
    const size_t lf = text.find('\n', from);
    return lf == std::string_view::npos ? text.size() : lf;
  };
  const std::string kept = "unchanged";
  size_t pos = 0;
  // Every call but a next_line_in_fill that finds no line reads something
  // or ends the input.
  for (size_t idle = 0;; ++idle) {
    check(idle < 1000, "the reader moves on", where(pos, -1));
    const int op = order.next();
    const size_t was = pos;
    std::string line = kept;
    string_sink sink;
    if (op == 0 || op == 1) {
      const size_t s = next_start(pos);
      const int got = op == 0 ? reader.next_batch(line) : reader.copy_batch(line, sink);
      if (op == 1) {
        check(sink.text == text.substr(pos, s - pos), "copy_batch copies the article text",
              where(pos, op) + ": wrote [" + sink.text + "]");
      }
      if (s == text.size()) {
        check(got == 0, "no batch line is found where none begins", where(pos, op));
        check(line == kept, "the line stays as it was at the end", where(pos, op));
        pos = text.size();
        break;
      }
      const size_t e = line_end(s);
      check(got == 1, "the next batch line is found", where(s, op));
      check(line == text.substr(s, e - s), "the batch line is read whole",
            where(s, op) + ": read [" + line + "]");
      pos = std::min(e + 1, text.size());
    } else if (op == 2) {
      const int got = reader.read_line(line);
      const size_t e = line_end(pos);
      check(line == text.substr(pos, e - pos), "read_line reads the line",
            where(pos, op) + ": read [" + line + "]");
      const bool was_end = pos == text.size();
      pos = std::min(e + 1, text.size());
      check(got == (pos < text.size() ? 1 : 0), "read_line tells whether more follows",
            where(pos, op));
      if (was_end) break;
    } else {
      std::string_view view;
      if (reader.next_line_in_fill(view)) {
        const size_t e = line_end(pos);
        check(e < text.size(), "a line in the fill has its LF", where(pos, op));
        check(view == text.substr(pos, e - pos), "next_line_in_fill finds the line",
              where(pos, op) + ": found [" + std::string(view) + "]");
        pos = e + 1;
      }
    }
    if (pos != was) idle = 0;
    if (!fails) {
      check(reader.at_end() == (pos == text.size()), "at_end says whether bytes are left",
            where(pos, op));
    } else if (pos < text.size()) {
      check(!reader.at_end(), "at_end is false while bytes are left", where(pos, op));
    }
  }
  check(reader.read_failed() == fails, "a failed read is known after the end");
  if (!fails) check(reader.at_end(), "the reader ends at the end");
}

void reader_case(input& in) {
  const uint8_t mode = in.byte();
  const size_t buf_size = kBufSizes[in.byte() % std::size(kBufSizes)];
  std::vector<size_t> sizes = read_sizes(in);
  const uint8_t fail_byte = in.byte();
  ops order{in.word()};
  const std::string_view file = in.rest();

  const bool fails = (mode & 4) != 0 && !file.empty();
  const size_t fail_at = fails ? file.size() * fail_byte / 256 : SIZE_MAX;
  memory_source src(file, sizes, fail_at);
  conf_page reader(buf_size);
  prefetch_source ahead;
  choose_width(static_cast<uint8_t>(mode >> 4));
  attach_source(reader, ahead, src, buf_size, (mode & 8) != 0, no_types());
  check_reader(reader, file.substr(0, fails ? fail_at : file.size()), fails, order);
}

// The fuzzer's bytes as a gzip stream.
std::string gzipped(std::string_view bytes) {
  z_stream z{};
  check(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "zlib starts");
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END, "zlib packs");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void unpack_case(input& in) {
  // Each format's unbatch line, ending in LF or CR LF, or none; each
  // format's magic number, or none.
  static const std::vector<std::string> kLines = [] {
    std::vector<std::string> lines;
    for (const packing_format& f : packing_formats()) {
      if (f.line.empty()) continue;
      lines.push_back(std::string(f.line) + (lines.size() % 2 == 0 ? "\n" : "\r\n"));
    }
    lines.emplace_back();
    return lines;
  }();
  static const std::vector<std::string> kMagics = [] {
    std::vector<std::string> magics;
    for (const packing_format& f : packing_formats()) {
      magics.push_back(std::string(f.magic) + (f.magic_digit ? "9" : ""));
    }
    magics.emplace_back();
    return magics;
  }();
  const uint8_t mode = in.byte();
  const std::string line = kLines[in.byte() % kLines.size()];
  const uint8_t kind = in.byte();
  const uint8_t damage = in.byte();
  const size_t buf_size = kBufSizes[in.byte() % std::size(kBufSizes)];
  ops order{in.word()};
  const std::string_view rest = in.rest();

  std::string stream;
  bool known_good = false;
  if (kind % 2 == 0) {
    stream = gzipped(rest);
    if (damage != 0 && !stream.empty()) {
      const size_t at = stream.size() * (damage & 0x7f) / 128;
      if ((damage & 0x80) != 0) {
        stream.resize(at);
      } else {
        stream[at] = static_cast<char>(stream[at] ^ 0x5a);
      }
    } else {
      known_good = true;
    }
  } else {
    stream = kMagics[kind / 2 % kMagics.size()] + std::string(rest);
  }

  const int fd = memory_file();
  const std::string bytes = line + stream;
  check(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
        "the compressed file can be written");
  check(lseek(fd, 0, SEEK_SET) == 0, "the compressed file can be rewound");
  file_source file;
  file.reset(fd, static_cast<int64_t>(bytes.size()));
  size_t skip = 0;
  const packing p = packing_of(bytes.data(), std::min(bytes.size(), kPackingHeadLen), skip);
  if (!line.empty()) check(skip == line.size(), "the unbatch line is passed over");
  if (known_good) {
    check(std::string_view(packing_name(p)) == "gzip", "a gzip stream is told by its magic number");
  }
  if (p == packing::plain || p == packing::unknown) {
    close(fd);
    return;
  }
  unpack_source unpacked;
  if (!unpacked.open(file, p, skip)) {
    check(unpacked.failed(), "a stream that cannot be begun is a failed read");
    if (known_good) {
      size_t inner_skip;
      check(packing_of(rest.data(), std::min(rest.size(), kPackingHeadLen), inner_skip) !=
                packing::plain,
            "a good stream is refused only when it holds a compressed batch again");
    }
    close(fd);
    return;
  }
  // Read ahead in a thread, as a run reads a compressed batch.
  conf_page reader(buf_size);
  prefetch_source ahead;
  choose_width(static_cast<uint8_t>(mode >> 4));
  attach_source(reader, ahead, unpacked, buf_size, (mode & 8) != 0, no_types());
  if (known_good) {
    check_reader(reader, rest, false, order);
  } else {
    // Drain it all, as the filter would pass over every article.
    counting_sink sink;
    std::string batch_line;
    while (sink.bytes < kMaxUnpacked && reader.copy_batch(batch_line, sink) == 1) {
      sink.bytes += batch_line.size();
    }
    if (sink.bytes < kMaxUnpacked) {
      check(reader.read_failed() || reader.at_end(), "the stream ends as a batch or a failed read");
    }
  }
  ahead.stop();
  close(fd);
}

}  // namespace
}  // namespace veska::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veska::fuzz::input in(data, size);
  if (size > 0 && data[0] % 4 == 3) {
    veska::fuzz::unpack_case(in);
  } else {
    veska::fuzz::reader_case(in);
  }
  return 0;
}
