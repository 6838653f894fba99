/*
 * Decodes compressed sections to their stated raw size with zlib, bzip2, liblzma or zstd.
 * DecoderStream::Produce runs the common loop: it starts the decoder on first use, offers it
 * input, lets Step decode and advances the input by what was consumed. If a decoder reports its
 * end while input remains, Restart gets ready for a further stream or refuses it. XzSectionStream
 * can also carry one decoder across several inputs, each handed over by Begin.
 */
#include "hdiff/decompress_stream.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hdiff/hpatch.h"

namespace QZDL::hdiff {
namespace {

// Largest LZMA dictionary we agree to allocate (liblzma allocates it up front).
constexpr uint64_t MAX_LZMA_DICT = 1ull << 30;
// The dictionary limit plus 64 MiB for what the decoder needs besides it.
constexpr uint64_t XZ_MEMLIMIT = (1ull << 30) + (64ull << 20);
// A large read passes its full size to Produce; 16 MiB per call fits the unsigned int counters of
// zlib and bzip2.
constexpr size_t MAX_STEP_OUT = 1u << 24;

int MapLzma(lzma_ret r) {
  if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR) return HPATCH_DECOMPRESSER_MEM_ERROR;
  return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
}

class ZlibStream : public DecoderStream {
 public:
  using DecoderStream::DecoderStream;
  ~ZlibStream() override {
    if (inited_) inflateEnd(&z_);
  }

 protected:
  int Start() override {
    uint8_t wb = 0;
    if (Input().ReadByte(&wb)) return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    // One byte ahead of the data holds zlib's window bits as a signed number: 0x0F is 15 and
    // expects a zlib header, 0xF1 is -15 and means raw deflate.
    int window_bits = static_cast<int8_t>(wb);
    std::memset(&z_, 0, sizeof(z_));
    int r = inflateInit2(&z_, window_bits);
    if (r == Z_MEM_ERROR) return HPATCH_DECOMPRESSER_MEM_ERROR;
    if (r != Z_OK) return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    // Set after success, so the destructor ends just a decoder that was really opened.
    inited_ = true;
    return 0;
  }
  int Step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n, size_t* consumed, size_t* produced,
           bool* ended) override {
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(in_n);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_n);
    int r = inflate(&z_, Z_NO_FLUSH);
    *consumed = in_n - z_.avail_in;
    *produced = out_n - z_.avail_out;
    // Z_BUF_ERROR says that no progress was possible, which is not fatal for zlib; Produce judges
    // from the two counts whether the stream is stuck.
    if (r == Z_STREAM_END)
      *ended = true;
    else if (r == Z_MEM_ERROR)
      return HPATCH_DECOMPRESSER_MEM_ERROR;
    else if (r != Z_OK && r != Z_BUF_ERROR)
      return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    return 0;
  }
  // A reset keeps the window bits, so a further stream in the same section is not preceded by
  // another such byte.
  int Restart() override { return inflateReset(&z_) == Z_OK ? 0 : HPATCH_DECOMPRESSER_DECOMPRESS_ERROR; }

 private:
  z_stream z_{};
  bool inited_ = false;
};

class Bz2Stream : public DecoderStream {
 public:
  using DecoderStream::DecoderStream;
  ~Bz2Stream() override {
    if (inited_) BZ2_bzDecompressEnd(&s_);
  }

 protected:
  int Start() override {
    std::memset(&s_, 0, sizeof(s_));
    int r = BZ2_bzDecompressInit(&s_, 0, 0);
    if (r == BZ_MEM_ERROR) return HPATCH_DECOMPRESSER_MEM_ERROR;
    if (r != BZ_OK) return HPATCH_DECOMPRESSER_OPEN_ERROR;
    inited_ = true;
    return 0;
  }
  int Step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n, size_t* consumed, size_t* produced,
           bool* ended) override {
    s_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    s_.avail_in = static_cast<unsigned>(in_n);
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = static_cast<unsigned>(out_n);
    int r = BZ2_bzDecompress(&s_);
    *consumed = in_n - s_.avail_in;
    *produced = out_n - s_.avail_out;
    if (r == BZ_STREAM_END)
      *ended = true;
    else if (r == BZ_MEM_ERROR)
      return HPATCH_DECOMPRESSER_MEM_ERROR;
    else if (r != BZ_OK)
      return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    return 0;
  }
  int Restart() override {
    // bzip2 has no reset call, so the decoder is closed and opened anew for the next of several
    // joined streams. inited_ is cleared first; if Start fails, the destructor must not end the
    // decoder again.
    BZ2_bzDecompressEnd(&s_);
    inited_ = false;
    return Start();
  }

 private:
  bz_stream s_{};
  bool inited_ = false;
};

// LZMA and LZMA2 raw data (no container). The dictionary never needs to exceed the section's raw size.
class LzmaRawStream : public DecoderStream {
 public:
  LzmaRawStream(std::unique_ptr<ByteStream> input, uint64_t raw_size, size_t buffer_size, bool lzma2)
      : DecoderStream(std::move(input), raw_size, buffer_size, false), raw_size_(raw_size), lzma2_(lzma2) {}
  ~LzmaRawStream() override {
    lzma_end(&s_);
    // liblzma allocated the options with malloc, as no allocator was given, and leaves freeing
    // them to the caller.
    std::free(filters_[0].options);
  }

 protected:
  int Start() override {
    uint8_t props[5] = {};
    size_t props_size = 1;
    // LZMA data begins with a length byte that must be 5 and then five property bytes; LZMA2 has a
    // single property byte and no length.
    if (!lzma2_) {
      uint8_t length = 0;
      if (Input().ReadByte(&length) || length != 5) return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
      props_size = 5;
    }
    if (Input().Read(props, props_size)) return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    filters_[0].id = lzma2_ ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1;
    // Marks the end of the filter chain; liblzma reads the array up to this entry.
    filters_[1].id = LZMA_VLI_UNKNOWN;
    if (lzma_properties_decode(&filters_[0], nullptr, props, props_size) != LZMA_OK) {
      // Leaves the destructor nothing to free after a failed decode.
      filters_[0].options = nullptr;
      return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    }
    auto* options = static_cast<lzma_options_lzma*>(filters_[0].options);
    // Matches cannot reach back beyond the output, so a 64 MiB dictionary for a 1 MiB section
    // shrinks to 1 MiB. Tiny sections get liblzma's minimum instead.
    uint64_t dict = std::min<uint64_t>(options->dict_size, std::max<uint64_t>(raw_size_, LZMA_DICT_SIZE_MIN));
    if (dict > MAX_LZMA_DICT) return HPATCH_DECOMPRESSER_MEM_ERROR;
    options->dict_size = static_cast<uint32_t>(dict);
    lzma_ret r = lzma_raw_decoder(&s_, filters_);
    return r == LZMA_OK ? 0 : MapLzma(r);
  }
  int Step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n, size_t* consumed, size_t* produced,
           bool* ended) override {
    s_.next_in = in;
    s_.avail_in = in_n;
    s_.next_out = out;
    s_.avail_out = out_n;
    lzma_ret r = lzma_code(&s_, LZMA_RUN);
    *consumed = in_n - s_.avail_in;
    *produced = out_n - s_.avail_out;
    if (r == LZMA_STREAM_END)
      *ended = true;
    else if (r != LZMA_OK && r != LZMA_BUF_ERROR)
      return MapLzma(r);
    return 0;
  }
  // Raw data has no further stream to go on with, so input left after the end is an error.
  int Restart() override { return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR; }

 private:
  uint64_t raw_size_;
  bool lzma2_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  lzma_filter filters_[2] = {};
};

class ZstdStream : public DecoderStream {
 public:
  using DecoderStream::DecoderStream;
  ~ZstdStream() override { ZSTD_freeDStream(ds_); }

 protected:
  int Start() override {
    ds_ = ZSTD_createDStream();
    if (ds_ == nullptr) return HPATCH_DECOMPRESSER_OPEN_ERROR;
    // Raises the accepted window to 2^30 bytes, 1 GiB; zstd's default limit would refuse frames
    // made with larger windows than 128 MiB.
    if (ZSTD_isError(ZSTD_initDStream(ds_)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, 30))) {
      return HPATCH_DECOMPRESSER_OPEN_ERROR;
    }
    return 0;
  }
  int Step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n, size_t* consumed, size_t* produced,
           bool* ended) override {
    ZSTD_inBuffer input{in, in_n, 0};
    ZSTD_outBuffer output{out, out_n, 0};
    size_t r = ZSTD_decompressStream(ds_, &output, &input);
    *consumed = input.pos;
    *produced = output.pos;
    if (ZSTD_isError(r)) {
      return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? HPATCH_DECOMPRESSER_MEM_ERROR
                                                                  : HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    }
    // Zero means that a frame is complete and flushed; other values are a hint about the input
    // still expected.
    if (r == 0) *ended = true;
    return 0;
  }
  int Restart() override { return 0; }  // the next frame starts on the next call

 private:
  ZSTD_DStream* ds_ = nullptr;
};

}  // namespace

// This list must hold the same names as MakeDecompressStream, or a name accepted here would yield
// a null stream there.
bool IsKnownCompressor(const std::string& name) {
  static const char* const NAMES[] = {"zlib",   "pzlib", "bz2",   "bzip2", "pbz2",
                                      "pbzip2", "lzma",  "lzma2", "zstd"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

std::unique_ptr<ByteStream> MakeDecompressStream(const std::string& name, std::unique_ptr<ByteStream> input,
                                                 uint64_t raw_size, size_t buffer_size, bool lenient) {
  if (name == "zlib" || name == "pzlib") {
    return std::make_unique<ZlibStream>(std::move(input), raw_size, buffer_size, false);
  }
  if (name == "bz2" || name == "bzip2" || name == "pbz2" || name == "pbzip2") {
    // bzip2 is the one codec that receives the caller's lenient flag; the others are created as
    // strict.
    return std::make_unique<Bz2Stream>(std::move(input), raw_size, buffer_size, lenient);
  }
  if (name == "lzma" || name == "lzma2") {
    return std::make_unique<LzmaRawStream>(std::move(input), raw_size, buffer_size, name == "lzma2");
  }
  if (name == "zstd") return std::make_unique<ZstdStream>(std::move(input), raw_size, buffer_size, false);
  return nullptr;
}

DecoderStream::DecoderStream(std::unique_ptr<ByteStream> input, uint64_t raw_size, size_t buffer_size,
                             bool lenient)
    : ByteStream(buffer_size), input_(std::move(input)), lenient_(lenient) {
  SetLimit(raw_size);
}

// Leaves started_ and the decoder itself alone; a derived class that wants Start to run again has
// to clear started_.
void DecoderStream::Rebind(std::unique_ptr<ByteStream> input, uint64_t raw_size) {
  input_ = std::move(input);
  ended_ = false;
  zero_fill_ = false;
  SetLimit(raw_size);
}

int DecoderStream::Produce(uint8_t* dst, size_t cap, size_t* got) {
  *got = 0;
  cap = std::min(cap, MAX_STEP_OUT);
  if (!started_) {
    started_ = true;
    if (int rc = Start()) return rc;
  }
  int idle = 0;
  for (;;) {
    // Once a lenient stream has run out of data, the rest of its raw size is delivered as zeros.
    if (zero_fill_) {
      std::memset(dst, 0, cap);
      *got = cap;
      return 0;
    }
    if (ended_) {
      if (input_->Remaining() > 0) {
        if (int rc = Restart()) return rc;
        ended_ = false;
      } else if (lenient_) {
        zero_fill_ = true;
        continue;
      } else {
        return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;  // the data ends before the section's size
      }
    }
    const uint8_t* in = nullptr;
    size_t in_n = 0;
    // Prefix bytes go to the decoder before the input is looked at, and the consumed count is
    // later charged to the same source.
    if (prefix_pos_ < prefix_.size()) {
      in = prefix_.data() + prefix_pos_;
      in_n = prefix_.size() - prefix_pos_;
    } else if (int rc = input_->Peek(&in, &in_n)) {
      // A stored section that is cut short shows up as a format error of the input; here it counts
      // as damaged compressed data.
      return rc == kFormatError ? HPATCH_DECOMPRESSER_DECOMPRESS_ERROR : rc;
    }
    size_t consumed = 0;
    size_t produced = 0;
    bool ended = false;
    // Called even when no input is left, because the decoder may still hold output from earlier
    // bytes.
    if (int rc = Step(in, in_n, dst, cap, &consumed, &produced, &ended)) return rc;
    if (consumed > in_n || produced > cap) return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    if (prefix_pos_ < prefix_.size())
      prefix_pos_ += consumed;
    else
      input_->Advance(consumed);
    // Remembered before returning, so the last output is delivered first and the next call deals
    // with the end.
    if (ended) ended_ = true;
    if (produced > 0) {
      *got = produced;
      return 0;
    }
    // A decoder that neither takes input nor gives output a few times in a row is stuck.
    if (consumed == 0 && ++idle > 4) return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    if (consumed > 0) idle = 0;
    // Goes back to the branch for ended streams. Falling through with empty input would report an
    // error before a lenient stream could switch to zeros.
    if (ended) continue;
    if (consumed == 0 && in_n == 0) return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;  // input used up
  }
}

struct XzSectionStream::State {
  lzma_stream s = LZMA_STREAM_INIT;
  bool open = false;
};

// With a limit of 0, no read gets as far as the null input before Begin supplies a real one.
XzSectionStream::XzSectionStream(size_t buffer_size)
    : DecoderStream(nullptr, 0, buffer_size, false), state_(std::make_unique<State>()) {}

XzSectionStream::~XzSectionStream() { lzma_end(&state_->s); }

void XzSectionStream::Begin(std::unique_ptr<ByteStream> input, uint64_t raw_size, bool restart) {
  Rebind(std::move(input), raw_size);
  // Without an open decoder there is nothing to continue, so a restart is forced. Otherwise the
  // decoder keeps its dictionary and position from the previous section.
  restart_ = restart || !state_->open;
  // Makes Produce call Start again for this section.
  started_ = false;
}

int XzSectionStream::Start() {
  if (!restart_) return 0;
  if (header_.empty()) {  // the first section: its stream header is remembered for later restarts
    header_.resize(LZMA_STREAM_HEADER_SIZE);
    if (Input().Read(header_.data(), header_.size())) {
      // An empty header_ means that none is remembered, so a partly read one must not stay.
      header_.clear();
      return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR;
    }
  }
  lzma_end(&state_->s);
  state_->s = LZMA_STREAM_INIT;
  state_->open = false;
  lzma_ret r = lzma_stream_decoder(&state_->s, XZ_MEMLIMIT, 0);
  if (r != LZMA_OK) return MapLzma(r);
  state_->open = true;
  // The header was taken from the input or belongs to an earlier section, but a fresh .xz decoder
  // expects it first. Produce therefore replays these bytes ahead of the section's data.
  prefix_ = header_;
  prefix_pos_ = 0;
  return 0;
}

int XzSectionStream::Step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n, size_t* consumed,
                          size_t* produced, bool* ended) {
  lzma_stream& s = state_->s;
  s.next_in = in;
  s.avail_in = in_n;
  s.next_out = out;
  s.avail_out = out_n;
  lzma_ret r = lzma_code(&s, LZMA_RUN);
  *consumed = in_n - s.avail_in;
  *produced = out_n - s.avail_out;
  if (r == LZMA_STREAM_END)
    *ended = true;
  else if (r != LZMA_OK && r != LZMA_BUF_ERROR)
    return MapLzma(r);
  return 0;
}

// Reached if the .xz stream has ended while the section still owes output and has input left.
int XzSectionStream::Restart() { return HPATCH_DECOMPRESSER_DECOMPRESS_ERROR; }

}  // namespace QZDL::hdiff
