#pragma once
// Decompressing streams for the compressed sections of the patch formats (zlib, bzip2, LZMA, LZMA2,
// zstd, and xz inside VCDIFF). Each reads its compressed bytes from another stream and hands out exactly
// the section's raw size. Single-threaded; each owns its decoder state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hdiff/byte_stream.h"

namespace QZDL::hdiff {

// True for the compressor names of the HDiffPatch headers this patcher can decode.
bool IsKnownCompressor(const std::string& name);

// A stream handing out raw_size bytes decoded from input (the compSize bytes of the section). With
// lenient, a bzip2 stream that ends early yields zero bytes for the rest (bsdiff's reader does that).
// Returns nullptr for an unknown name.
std::unique_ptr<ByteStream> MakeDecompressStream(const std::string& name, std::unique_ptr<ByteStream> input,
                                                 uint64_t raw_size, size_t buffer_size, bool lenient = false);

// Common driver: feeds the input (after an optional prefix) to one decoder step at a time.
class DecoderStream : public ByteStream {
 public:
  DecoderStream(std::unique_ptr<ByteStream> input, uint64_t raw_size, size_t buffer_size, bool lenient);

 protected:
  // Reads the decoder's own header bytes from the input and creates the decoder.
  virtual int Start() = 0;
  // One decoder call; *ended when the current compressed stream is complete.
  virtual int Step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n, size_t* consumed,
                   size_t* produced, bool* ended) = 0;
  // Prepares for a further compressed stream that follows the ended one in the same section.
  virtual int Restart() = 0;
  int Produce(uint8_t* dst, size_t cap, size_t* got) override;
  ByteStream& Input() { return *input_; }
  void Rebind(std::unique_ptr<ByteStream> input, uint64_t raw_size);

  std::vector<uint8_t> prefix_;  // bytes fed to the decoder before the input's
  size_t prefix_pos_ = 0;
  bool started_ = false;

 private:
  std::unique_ptr<ByteStream> input_;
  bool lenient_;
  bool ended_ = false;
  bool zero_fill_ = false;
};

// xz data of a VCDIFF section. The decoder lives across windows: Begin() binds the next section's bytes;
// with restart, a new decoder starts on the remembered stream header followed by the section's bytes.
class XzSectionStream : public DecoderStream {
 public:
  explicit XzSectionStream(size_t buffer_size);
  ~XzSectionStream() override;
  void Begin(std::unique_ptr<ByteStream> input, uint64_t raw_size, bool restart);

 protected:
  int Start() override;
  int Step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n, size_t* consumed, size_t* produced,
           bool* ended) override;
  int Restart() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<uint8_t> header_;  // the xz stream header of the first section
  bool restart_ = false;
};

}  // namespace QZDL::hdiff
