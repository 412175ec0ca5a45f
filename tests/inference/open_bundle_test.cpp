/*
 * Checks open_bundle, which reads a folder holding config.json and weight.bin, parses the JSON
 * into model settings and a tensor table, and maps the weight file so entries can use its bytes.
 * Each test writes the two files into a ScratchDir with write_bundle_files, opens the folder, and
 * then compares either the decoded entries or the exact error text. Raw f32 arrays and codebook
 * indices may point into the mapping, so several tests follow who keeps the mapping alive after
 * the bundle is gone. The last tests call weight_slice, read_offset and sys::map_file directly.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vemo/inference/bundle.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo {
namespace {

using tools::ScratchDir;
using tools::write_bundle_files;

// Smallest model block the tests use; vocab_size 16 is checked later, and model_with rebuilds
// these same seven members for the bound tests.
const std::string kModel =
    R"({"hidden_size":4,"num_layers":1,"num_attention_heads":1,"num_kv_heads":1,)"
    R"("intermediate_size":8,"vocab_size":16,"context_length":32})";

// The top text is spliced in raw just before "model", so a non-empty value must end with a comma,
// as the callers' values do.
std::string config(const std::string& tensors, const std::string& top = "", const std::string& model = kModel) {
  // Tests locate "\"format_version\":2" in this text and replace exactly 18 characters, so the
  // spelling and spacing here must not change.
  return R"({"format":"vemo-quant-bundle","format_version":2,"quantization":"q4",)" + top + R"("model":)" + model +
         R"(,"tensors":)" + tensors + "}";
}

// Halves 1.0, 2.0, 3.0, 4.0 (8 bytes), then floats 1.0, -2.0 (8 bytes), then 4 more bytes.
const std::vector<std::uint8_t> kWeight{0x00, 0x3C, 0x00, 0x40, 0x00, 0x42, 0x00, 0x44, 0x00, 0x00,
                                        0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x11, 0x22, 0x33, 0x44};

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros only compile in functions
// that return void.
Result<Bundle> open_written(const ScratchDir& scratch, const std::string& config_text,
                            const std::vector<std::uint8_t>& weight = kWeight) {
  const std::string dir = scratch.sub("b");
  EXPECT_TRUE(write_bundle_files(dir, config_text, weight));
  return open_bundle(dir);
}

// std::get throws if the entry is a codebook and at throws if the name is absent, so a wrong kind
// or name fails the test with an exception.
const TensorEntry::Raw& raw(const Bundle& b, const std::string& name) {
  return std::get<TensorEntry::Raw>(b.tensors.at(name).value);
}

// The tests expect these to equal entries whose arrays live inside the mapping, so Raw equality is
// judged on dtype, shape and values rather than on where the array is stored.
TensorEntry::Raw raw_entry(std::string dtype, std::vector<std::uint64_t> shape, std::vector<float> values) {
  return {std::move(dtype), std::move(shape), std::make_shared<const SharedArray<float>>(std::move(values))};
}

// Same lookup as raw, for codebook entries.
const TensorEntry::Codebook& codebook(const Bundle& b, const std::string& name) {
  return std::get<TensorEntry::Codebook>(b.tensors.at(name).value);
}

// The error repeats the folder string exactly as passed, trailing slash included, and a directory
// with a file's name counts as missing.
TEST(OpenBundle, MissingFilesAreNamedWithTheFolderAsGiven) {
  ScratchDir scratch;
  const std::string empty = scratch.sub("empty");
  EXPECT_EQ(open_bundle(empty).error().text(), "format: missing config.json in " + empty);

  const std::string config_only = scratch.sub("config-only");
  ASSERT_TRUE(write_bundle_files(config_only, config("{}"), {}));
  std::filesystem::remove(config_only + "/weight.bin");
  EXPECT_EQ(open_bundle(config_only).error().text(), "format: missing weight.bin in " + config_only);

  const std::string folders = scratch.sub("folders");
  // A directory named config.json is not accepted as the config file.
  std::filesystem::create_directories(folders + "/config.json");
  EXPECT_EQ(open_bundle(folders + "/").error().text(), "format: missing config.json in " + folders + "/");

  const std::string weight_folder = scratch.sub("weight-folder");
  ASSERT_TRUE(write_bundle_files(weight_folder, config("{}"), {}));
  std::filesystem::remove(weight_folder + "/weight.bin");
  // weight.bin as a directory is reported the same way as an absent weight.bin.
  std::filesystem::create_directories(weight_folder + "/weight.bin");
  EXPECT_EQ(open_bundle(weight_folder).error().text(), "format: missing weight.bin in " + weight_folder);
}

TEST(OpenBundle, FilesThatCannotBeReadFailWithTheSystemText) {
  // Permission bits do not stop root from reading, so the expected failure would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  ScratchDir scratch;
  for (const std::string file : {"config.json", "weight.bin"}) {
    const std::string dir = scratch.sub("unreadable-" + file);
    ASSERT_TRUE(write_bundle_files(dir, config("{}"), kWeight));
    // With no permissions the open fails with EACCES; both files report ErrorKind::Io with the
    // system text, not a format error.
    std::filesystem::permissions(dir + "/" + file, std::filesystem::perms::none);
    auto bundle = open_bundle(dir);
    ASSERT_FALSE(bundle.has_value()) << file;
    EXPECT_EQ(bundle.error().kind, ErrorKind::Io) << file;
    EXPECT_EQ(bundle.error().text(), "io: Permission denied (os error 13)") << file;
  }
}

// "h" has no dtype and defaults to halves; bytes 0..7 give 1, 2, 3, 4. Unknown keys such as
// "other" and "unused" are ignored.
TEST(OpenBundle, KeepsTheRecordsAndTheMapping) {
  ScratchDir scratch;
  const std::string dir = scratch.sub("b");
  ASSERT_TRUE(write_bundle_files(
      dir,
      config(R"({"h":{"kind":"raw","shape":[2,2],"offsets":{"data":[0,8]}},)"
             R"("f":{"kind":"raw","dtype":"f32","shape":[2],"offsets":{"data":[8,8]},"other":1},)"
             R"("b":{"kind":"raw","dtype":"bf16","shape":[],"offsets":{"data":[2,4],"unused":"x"}},)"
             R"("e":{"kind":"raw","dtype":"f32","shape":[0],"offsets":{"data":[20,0]}}})",
             R"("group_size_default":16,"hadamard_seed":7,)"),
      kWeight));
  // Writes into the parent of the bundle folder; open_bundle only looks inside dir.
  ASSERT_TRUE(write_bundle_files(dir + "/..", "", {}));  // stray files elsewhere do not matter
  // An extra file inside the bundle folder is ignored.
  std::filesystem::copy_file(dir + "/config.json", dir + "/tokenizer.json");

  // Declared outside the block so it can outlive the Bundle destroyed at the block's end.
  std::shared_ptr<const sys::MappedFile> mapping;
  {
    const auto b = open_bundle(dir);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->dir, dir);
    EXPECT_EQ(b->quantization, "q4");
    EXPECT_EQ(b->group_size_default, 16u);
    EXPECT_EQ(b->hadamard_seed, 7u);
    EXPECT_EQ(b->config.vocab_size, 16u);
    EXPECT_EQ(b->tensors.size(), 4u);
    EXPECT_EQ(raw(*b, "h"), raw_entry("f16", {2, 2}, {1, 2, 3, 4}));
    EXPECT_EQ(raw(*b, "f"), raw_entry("f32", {2}, {1, -2}));
    // Bytes 2..5 (00 40 00 42) read as halves 2.0 and 3.0; the empty shape is not checked against
    // the two values read.
    EXPECT_EQ(raw(*b, "b"), raw_entry("bf16", {}, {2, 3}));  // any label but "f32" is halves
    // Range [20,0] is empty and ends exactly at the 20-byte file end, which is accepted.
    EXPECT_EQ(raw(*b, "e"), raw_entry("f32", {0}, {}));
    // Copying the shared pointer keeps the mapping alive after the bundle is destroyed.
    mapping = b->weight_map;
  }
  // The mapping outlives the bundle for as long as someone holds it.
  ASSERT_EQ(mapping->size(), kWeight.size());
  // bytes() covers the whole file, so it equals kWeight byte for byte.
  EXPECT_EQ(std::vector<std::uint8_t>(mapping->bytes().begin(), mapping->bytes().end()), kWeight);
}

// f32 values on a float boundary and packed indices are used where they lie in the mapping;
// f32 values off the boundary and halves get arrays of their own. Either way a weight taken
// from the table keeps its values readable after the bundle is gone.
TEST(OpenBundle, AlignedFloatsAndPackedIndicesAreReadInPlace) {
  ScratchDir scratch;
  // kWeight is 20 bytes, so the appended halves fill bytes 20..147, matching the codebook range
  // [20,128].
  std::vector<std::uint8_t> weight = kWeight;
  for (int i = 0; i < 64; ++i) {  // 64 codebook halves of 1.0 at byte 20
    weight.push_back(0x00);
    weight.push_back(0x3C);
  }
  // Pads with zero bytes to 12288 so the release below covers whole pages.
  weight.resize(3 * 4096);  // whole pages, which a release does let go of
  // aligned starts at byte 8, a multiple of 4; unaligned starts at byte 10; packed indices [16,4]
  // are bytes 11 22 33 44.
  const std::string tensors =
      R"({"aligned":{"kind":"raw","dtype":"f32","shape":[2],"offsets":{"data":[8,8]}},)"
      R"("unaligned":{"kind":"raw","dtype":"f32","shape":[1],"offsets":{"data":[10,4]}},)"
      R"("halves":{"kind":"raw","shape":[4],"offsets":{"data":[0,8]}},)"
      R"("cb":{"kind":"codebook","bits":4,"shape":[2,4],"group_size":2,)"
      R"("offsets":{"packed_indices":[16,4],"codebook":[20,128]}}})";
  std::weak_ptr<const sys::MappedFile> mapping;
  WeightArray aligned, unaligned;
  {
    auto b = open_written(scratch, config(tensors), weight);
    ASSERT_TRUE(b) << b.error().text();
    const auto bytes = b->weight_map->bytes();
    // True when a pointer lies inside the mapped bytes, telling in-place data from copies.
    const auto in_mapping = [&](const void* p) {
      const auto* byte = static_cast<const std::uint8_t*>(p);
      return byte >= bytes.data() && byte < bytes.data() + bytes.size();
    };
    aligned = raw(*b, "aligned").data;
    unaligned = raw(*b, "unaligned").data;
    // Read in place: the array's data pointer is the mapping base plus 8.
    EXPECT_EQ(aligned->data(), static_cast<const void*>(bytes.data() + 8));
    EXPECT_FALSE(in_mapping(unaligned->data()));
    EXPECT_FALSE(in_mapping(raw(*b, "halves").data->data()));
    EXPECT_EQ(codebook(*b, "cb").packed_indices.data(), bytes.data() + 16);
    EXPECT_EQ(*aligned, (std::vector<float>{1.0f, -2.0f}));
    // Builds the float from its bit pattern with memcpy; the pattern matches bytes 10..13 only on
    // a little-endian host.
    const std::uint32_t bits = 0x00003F80;  // bytes 10..13: 80 3F 00 00
    float expected = 0;
    std::memcpy(&expected, &bits, 4);
    EXPECT_EQ(*unaligned, std::vector<float>{expected});

    // Pages let go of come back from the file when read again.
    b->weight_map->release(bytes);
    EXPECT_EQ(*aligned, (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(codebook(*b, "cb").packed_indices, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // A weak pointer observes the mapping's lifetime without extending it.
    mapping = b->weight_map;
  }
  // The bundle is gone, yet the in-place aligned array still holds a reference to the mapping.
  ASSERT_FALSE(mapping.expired());  // held by the array read in place
  EXPECT_EQ(*aligned, (std::vector<float>{1.0f, -2.0f}));
  aligned.reset();
  // With aligned reset no holder is left, which shows the copied unaligned array never referenced
  // the mapping.
  EXPECT_TRUE(mapping.expired());
  // The copy stays readable after the mapping is freed.
  EXPECT_EQ(unaligned->size(), 1u);
}

TEST(OpenBundle, VersionsOneAndTwoReadAlike) {
  ScratchDir one, two;
  const std::string tensors = R"({"h":{"kind":"raw","shape":[4],"offsets":{"data":[0,8]}}})";
  std::string v1 = config(tensors);
  // 18 is the length of "\"format_version\":2"; only the version digit changes.
  v1.replace(v1.find("\"format_version\":2"), 18, "\"format_version\":1");
  const auto a = open_written(one, v1);
  const auto b = open_written(two, config(tensors));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tensors, b->tensors);
  EXPECT_EQ(a->config, b->config);
}

// A zero-length weight file can be mapped, and an empty tensor table is accepted.
TEST(OpenBundle, EmptyTableAndEmptyWeightFile) {
  ScratchDir scratch;
  const auto b = open_written(scratch, config("{}"), {});
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->tensors.empty());
  EXPECT_EQ(b->weight_map->size(), 0u);
}

TEST(OpenBundle, CodebookEntriesKeepTheirPartsAndDefaults) {
  ScratchDir scratch;
  // 64 codebook halves after 4 packed bytes: the weight file is 132 bytes.
  std::vector<std::uint8_t> weight{0x10, 0x32, 0x54, 0x76};
  for (int i = 0; i < 64; ++i) {
    weight.push_back(0x00);
    weight.push_back(0x3C);
  }
  // All three entries share the packed range [0,4] or part of it and the codebook range [4,128] of
  // 64 halves.
  const auto b = open_written(
      scratch,
      config(R"({"g":{"kind":"codebook","bits":4,"shape":[2,4],"group_size":-1,)"
             R"("offsets":{"packed_indices":[0,4],"codebook":[4,128]}},)"
             R"("c":{"kind":"codebook","bits":4,"shape":[2,4],"group_size":16.0,"row_pad":3,"codebook_share":"Group",)"
             R"("hadamard":[1],"offsets":{"packed_indices":[0,4],"codebook":[4,128]}},)"
             R"("o":{"kind":"codebook","bits":1,"shape":[1,2],"group_size":2,"codebook_share":"channel",)"
             R"("hadamard":{"applied":true},"offsets":{"packed_indices":[2,2],"codebook":[4,128]}}})",
             R"("group_size_default":5,)"),
      weight);
  ASSERT_TRUE(b) << b.error().text();
  const auto& g = codebook(*b, "g");
  // bits 4 means 16 entries per codebook, so 64 halves form 4 group codebooks, giving dims {4,16}.
  EXPECT_EQ(g.bits, 4);
  // Without a usable group size the bundle's group_size_default of 5 is used.
  EXPECT_EQ(g.group_size, 5u);  // -1 is no group size: the bundle default
  EXPECT_EQ(g.shape, (std::array<std::uint64_t, 2>{2, 4}));
  // row_pad defaults to 0, codebook_share to "group", and a missing hadamard to an empty JSON
  // object.
  EXPECT_EQ(g.row_pad, 0u);
  EXPECT_EQ(g.codebook_share, "group");
  EXPECT_EQ(g.packed_indices, (std::vector<std::uint8_t>{0x10, 0x32, 0x54, 0x76}));
  EXPECT_EQ(g.codebook, std::vector<float>(64, 1.0f));
  EXPECT_EQ(g.codebook_dims, (std::vector<std::uint64_t>{4, 16}));
  EXPECT_EQ(g.hadamard, json::Value(json::Object{}));

  const auto& c = codebook(*b, "c");
  EXPECT_EQ(c.group_size, 5u);  // 16.0 is no group size either
  EXPECT_EQ(c.row_pad, 3u);
  // The string is kept as written. With N = 4 columns and 16 entries, 64 halves give 64 / (4 * 16)
  // = 1, hence dims {1,4,16}.
  EXPECT_EQ(c.codebook_share, "Group");  // not exactly "group": one codebook per column
  EXPECT_EQ(c.codebook_dims, (std::vector<std::uint64_t>{1, 4, 16}));
  // hadamard is stored as the JSON value given, whatever its shape.
  EXPECT_EQ(c.hadamard, json::Value(json::Array{json::Value(std::uint64_t{1})}));

  const auto& o = codebook(*b, "o");
  // Channel layout with bits 1: 2 entries and N = 2, so 64 / (2 * 2) = 16 gives {16,2,2}.
  EXPECT_EQ(o.codebook_dims, (std::vector<std::uint64_t>{16, 2, 2}));
  // Range [2,2] overlaps the other entries' packed range; no exclusive ownership of bytes is
  // required.
  EXPECT_EQ(o.packed_indices, (std::vector<std::uint8_t>{0x54, 0x76}));  // overlapping ranges are fine
  EXPECT_EQ(o.hadamard, json::Value(json::Object{{"applied", true}}));
}

TEST(OpenBundle, MalformedBundlesFailWithTheirMessage) {
  const std::string cb_offsets = R"("offsets":{"packed_indices":[0,1],"codebook":[0,8]})";
  // Wraps one tensor body as the table's only entry, named "t".
  auto one = [](const std::string& body) { return R"({"t":{)" + body + "}}"; };
  // A complete config except for the tensors member.
  const std::string no_tensors =
      R"({"format":"vemo-quant-bundle","format_version":2,"quantization":"q","model":)" + kModel + "}";
  const struct {
    std::string config;
    std::string text;
  } cases[] = {
      {"", "format: EOF while parsing a value at line 1 column 0"},
      {config("{}") + "x", "format: trailing characters at line 1 column " + std::to_string(config("{}").size() + 1)},
      {no_tensors, "format: missing field `tensors` at line 1 column " + std::to_string(no_tensors.size())},
      {[&] {
         std::string c = config("{}");
         return c.replace(c.find("vemo-quant-bundle"), 17, "Vemo-Quant-Bundle");
       }(),
       "format: unsupported format Vemo-Quant-Bundle"},
      {[&] {
         std::string c = config("{}");
         return c.replace(c.find("\"format_version\":2"), 18, "\"format_version\":3");
       }(),
       "format: unsupported format_version 3"},
      {[&] {
         std::string c = config("{}");
         return c.replace(c.find("\"format_version\":2"), 18, "\"format_version\":0");
       }(),
       "format: unsupported format_version 0"},
      {config(R"({"t":[1,2]})"), "format: tensor t missing kind"},
      {config(one(R"("kind":5,"shape":[2],"offsets":{"data":[0,4]})")), "format: tensor t missing kind"},
      {config(one(R"("kind":"raw","shape":[2])")), "format: tensor t missing offsets"},
      {config(one(R"("kind":"Raw","shape":[2],"offsets":{})")), "format: unknown tensor kind Raw"},
      {config(one(R"("kind":"raw","offsets":{"data":[0,4]})")), "format: raw shape"},
      {config(one(R"("kind":"raw","shape":{"a":2},"offsets":{"data":[0,4]})")), "format: raw shape"},
      {config(one(R"("kind":"raw","shape":[4,"8"],"offsets":{"data":[0,4]})")), "format: raw shape"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{})")), "format: missing offset data"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":[0,4])")), "format: missing offset data"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":[0]})")), "format: bad offset data"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":[0,4,1]})")), "format: bad offset data"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":[0,-1]})")), "format: offset len"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":[0.0,4]})")), "format: offset start"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":["0",4]})")), "format: offset start"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":[17,4]})")),
       "format: offset [17,4] out of range (bin size 20)"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":[18446744073709551615,2]})")),
       "format: offset overflow"},
      {config(one(R"("kind":"raw","shape":[2],"offsets":{"data":[0,3]})")), "format: f16 byte length odd"},
      {config(one(R"("kind":"raw","dtype":"f32","shape":[2],"offsets":{"data":[0,6]})")),
       "format: f32 byte length not aligned"},
      {config(one(R"("kind":"codebook","shape":[2,2],)" + cb_offsets)), "quant: bits"},
      {config(one(R"("kind":"codebook","bits":"4","shape":[2,2],)" + cb_offsets)), "quant: bits"},
      {config(one(R"("kind":"codebook","bits":-4,"shape":[2,2],)" + cb_offsets)), "quant: bits"},
      {config(one(R"("kind":"codebook","bits":5,"shape":[2,2],)" + cb_offsets)), "quant: unsupported bits 5"},
      {config(one(R"("kind":"codebook","bits":257,"shape":[2,2],)" + cb_offsets)), "quant: unsupported bits 257"},
      {config(one(R"("kind":"codebook","bits":2,)" + cb_offsets)), "format: shape"},
      {config(one(R"("kind":"codebook","bits":2,"shape":"2x2",)" + cb_offsets)), "format: shape"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8,1],)" + cb_offsets)),
       "format: codebook shape must be [K,N]"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8.5],)" + cb_offsets)),
       "format: codebook shape must be [K,N]"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8],"offsets":{})")),
       "format: missing offset packed_indices"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8],"offsets":{"packed_indices":[0,1]})")),
       "format: missing offset codebook"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8],"offsets":{"packed_indices":[0,21],"codebook":[0,"x"]})")),
       "format: offset len"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8],"offsets":{"packed_indices":[0,21],"codebook":[0,8]})")),
       "format: offset [0,21] out of range (bin size 20)"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8],"offsets":{"packed_indices":[0,1],"codebook":[0,7]})")),
       "format: f16 byte length odd"},
      {config(one(R"("kind":"codebook","bits":2,"shape":[4,8],"offsets":{"packed_indices":[0,1],"codebook":[0,10]})")),
       "shape mismatch: bad group codebook size"},
      {config(one(R"("kind":"codebook","bits":1,"shape":[4,0],"codebook_share":"channel",)" + cb_offsets)),
       "shape mismatch: bad channel codebook size"},
      {config(one(R"("kind":"codebook","bits":1,"shape":[4,3],"codebook_share":"channel",)" + cb_offsets)),
       "shape mismatch: bad channel codebook size"},
      {config(one(R"("kind":"codebook","bits":1,"shape":[4,18446744073709551615],"codebook_share":"channel",)" +
                  cb_offsets)),
       "shape mismatch: bad channel codebook size"},
  };
  // Each case gets a fresh folder holding the 20-byte kWeight.
  for (const auto& c : cases) {
    ScratchDir scratch;
    const auto b = open_written(scratch, c.config);
    ASSERT_FALSE(b) << c.config;
    EXPECT_EQ(b.error().text(), c.text) << c.config;
  }
}

// kModel with one member set to the given JSON text (replaced when kModel has it).
std::string model_with(const std::string& key, const std::string& value) {
  // A std::map writes the members in alphabetical order, not kModel's order, and a key kModel
  // lacks, such as head_dim, is added.
  std::map<std::string, std::string> members{{"hidden_size", "4"},       {"num_layers", "1"},
                                             {"num_attention_heads", "1"}, {"num_kv_heads", "1"},
                                             {"intermediate_size", "8"}, {"vocab_size", "16"},
                                             {"context_length", "32"}};
  members[key] = value;
  std::string text = "{";
  // The separator is a comma before every member except the first, detected by text still being
  // just "{".
  for (const auto& [name, v] : members) text += (text.size() > 1 ? ",\"" : "\"") + name + "\":" + v;
  return text + "}";
}

TEST(OpenBundle, CountsNoModelHasAreRefusedWithTheirValue) {
  ScratchDir scratch;
  const struct {
    const char* key;
    std::uint64_t bound;
  } counts[] = {
      {"num_layers", 65'536},        {"num_attention_heads", 65'536}, {"num_kv_heads", 65'536},
      {"head_dim", 65'536},          {"global_head_dim", 65'536},     {"num_experts", 65'536},
      {"num_experts_per_tok", 65'536}, {"intermediate_size", 16'777'216}, {"vocab_size", 16'777'216},
  };
  for (const auto& c : counts) {
    // Each count is tried one past its bound, at a trillion and at the 64-bit maximum; each must
    // fail with a Format error naming the key, the value and the bound.
    for (const std::uint64_t value : {c.bound + 1, std::uint64_t{1'000'000'000'000}, ~std::uint64_t{0}}) {
      auto opened = open_written(scratch, config("{}", "", model_with(c.key, std::to_string(value))));
      ASSERT_FALSE(opened.has_value()) << c.key << " " << value;
      EXPECT_EQ(opened.error(), (EngineError{ErrorKind::Format, fmt::format("model.{} {} exceeds the supported "
                                                                            "maximum {}",
                                                                            c.key, value, c.bound)}));
    }
    // The bound itself is accepted, so the limit is inclusive.
    auto at_bound = open_written(scratch, config("{}", "", model_with(c.key, std::to_string(c.bound))));
    ASSERT_TRUE(at_bound.has_value()) << c.key << ": " << at_bound.error().text();
  }
  // The format tag and version are judged first.
  const std::string huge = model_with("num_layers", "1000000000000");
  // A bad format tag is reported even though num_layers would also be refused, so the tag is
  // checked before the model counts.
  EXPECT_EQ(open_written(scratch, R"({"format":"x","format_version":2,"quantization":"q4","model":)" + huge +
                                      R"(,"tensors":{}})")
                .error()
                .text(),
            "format: unsupported format x");
}

TEST(ReadOffset, EmptyRangesUpToTheEndAreValid) {
  ScratchDir scratch;
  const std::string dir = scratch.sub("b");
  // An empty config is fine here, since only weight.bin is mapped.
  ASSERT_TRUE(write_bundle_files(dir, "", std::vector<std::uint8_t>{1, 2, 3}));
  const auto map = sys::map_file(dir + "/weight.bin");
  ASSERT_TRUE(map);
  // An empty slice starting at the file end is valid, but one starting past the end is refused
  // even with length 0.
  EXPECT_TRUE(weight_slice(**map, 3, 0)->empty());
  EXPECT_EQ(weight_slice(**map, 1, 2)->size(), 2u);
  EXPECT_EQ(weight_slice(**map, 0, 4).error().text(), "format: offset [0,4] out of range (bin size 3)");
  EXPECT_EQ(weight_slice(**map, 4, 0).error().text(), "format: offset [4,0] out of range (bin size 3)");

  const json::Value offsets(json::Object{{"data", json::Array{json::Value(std::uint64_t{3}), json::Value(std::uint64_t{0})}}});
  // read_offset turns the named [start,len] pair into a ByteRange without checking it against any
  // file.
  EXPECT_EQ(*read_offset(offsets, "data"), (ByteRange{3, 0}));
  EXPECT_EQ(read_offset(offsets, "codebook").error().text(), "format: missing offset codebook");
}

TEST(MapFile, ErrorsComeBackAsErrno) {
  ScratchDir scratch;
  // Errors carry the raw errno value, here ENOENT for an absent path.
  EXPECT_EQ(sys::map_file(scratch.path() + "/absent").error(), ENOENT);
  // Mapping a directory also fails; which errno it gives is not checked.
  EXPECT_FALSE(sys::map_file(scratch.path()));
}

}  // namespace
}  // namespace vemo
