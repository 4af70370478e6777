// Which jobs of a batch conversion are refused because two would write the
// same name, without any files: image counts come from a table, and the
// numbered names from a writer that holds one image per file.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Imaging.h"
#include "OutputNames.h"

namespace {

// Checks that "bmp" is registered and holds one image per file, which makes multi-image inputs
// expand into numbered names. EXPECT is used because ASSERT cannot return from a function that
// returns a value.
const imaging::TImageFileFormat& SingleImageWriter() {
  const imaging::TImageFileFormat* Bmp = imaging::FileFormatByExtension("bmp");
  EXPECT_TRUE(Bmp != nullptr && !Bmp->IsMultiImageFormat());
  return *Bmp;
}

using TJobs = std::vector<std::pair<std::string, std::string>>;

// Image count of one input.
struct TCount {
  size_t FromHeaders;  // 0: only decoding tells
  size_t Decoded;
};

// One batch: the jobs as input/output pairs, the counts of the inputs, and the inputs expected to
// be refused, decoded or merged.
struct TCase {
  const char* What;
  TJobs Jobs;
  std::map<std::string, TCount> Counts;  // inputs not listed give one image
  std::set<std::string> Refused;
  std::set<std::string> Decoded;      // inputs that had to be decoded
  std::set<std::string> Merged = {};  // later listings of a file already listed
};

// Example: tex.dds with 8 images writes o/tex000.bmp to o/tex007.bmp, which include o/tex003.bmp,
// so both jobs are refused. a.png with 1200 images reaches a1000.bmp and a1001.bmp, the same names
// as the two images of a1.png, but with 3 images it stops at a002.
TEST(BatchCollisions, RefusedJobsAndWhatIsDecoded) {
  const TCase Cases[] = {
      {"same name after the extension change",
       {{"a/x.tga", "out/x.png"}, {"b/x.bmp", "out/x.png"}, {"y.tga", "out/y.png"}},
       {},
       {"a/x.tga", "b/x.bmp"},
       {}},
      {"names differ in case only: two files", {{"X.tga", "out/X.png"}, {"x.bmp", "out/x.png"}}, {}, {}, {}},
      {"names that only look different",
       {{"a.tga", "out/sub/../a.png"}, {"a.bmp", "out/a.png"}},
       {},
       {"a.tga", "a.bmp"},
       {}},
      {"three on one name",
       {{"1/x.a", "o/x.png"}, {"2/x.b", "o/x.png"}, {"3/x.c", "o/x.png"}},
       {},
       {"1/x.a", "2/x.b", "3/x.c"},
       {}},
      {"the same file twice is converted once",
       {{"x.tga", "out/x.png"}, {"./x.tga", "out/x.png"}},
       {},
       {},
       {},
       {"./x.tga"}},
      {"numbered outputs meet a plain one",
       {{"tex.dds", "o/tex.bmp"}, {"tex003.tga", "o/tex003.bmp"}},
       {{"tex.dds", {8, 8}}},
       {"tex.dds", "tex003.tga"},
       {}},
      {"numbered outputs leave the plain name free",
       {{"tex.dds", "o/tex.bmp"}, {"tex.tga", "o/tex.bmp"}},
       {{"tex.dds", {8, 8}}},
       {},
       {}},
      {"open count decoded when it could meet a name",
       {{"anim.png", "o/anim.bmp"}, {"anim001.tga", "o/anim001.bmp"}},
       {{"anim.png", {0, 3}}},
       {"anim.png", "anim001.tga"},
       {"anim.png"}},
      {"open count decoded, one image after all",
       {{"anim.png", "o/anim.bmp"}, {"anim001.tga", "o/anim001.bmp"}},
       {{"anim.png", {0, 1}}},
       {},
       {"anim.png"}},
      {"open count that can meet nothing is not decoded",
       {{"photo.png", "o/photo.bmp"}, {"other.tga", "o/other.bmp"}},
       {{"photo.png", {0, 5}}},
       {},
       {}},
      {"open count against the same plain name",
       {{"one.png", "o/one.bmp"}, {"one.tga", "o/one.bmp"}},
       {{"one.png", {0, 1}}},
       {"one.png", "one.tga"},
       {"one.png"}},
      {"stems apart by digits meet past 999 images",
       {{"a.png", "o/a.bmp"}, {"a1.png", "o/a1.bmp"}},
       {{"a.png", {0, 1200}}, {"a1.png", {0, 2}}},
       {"a.png", "a1.png"},
       {"a.png", "a1.png"}},
      {"stems apart by digits below 1000 images",
       {{"a.png", "o/a.bmp"}, {"a1.png", "o/a1.bmp"}},
       {{"a.png", {0, 3}}, {"a1.png", {0, 2}}},
       {},
       {"a.png", "a1.png"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    std::set<std::string> Decoded;
    // Answers the count query: unlisted inputs give 1 and header counts are returned as they are.
    // An open count gives 0 unless decoding is asked for, and then the input is recorded, so
    // Decoded shows which inputs the rule chose to decode.
    const auto Count = [&](const std::string& In, bool Decode) -> size_t {
      const auto It = C.Counts.find(In);
      if (It == C.Counts.end()) return 1;
      if (It->second.FromHeaders > 0) return It->second.FromHeaders;
      if (!Decode) return 0;
      Decoded.insert(In);
      return It->second.Decoded;
    };
    // A copy is passed because the call may drop later listings of a file already listed. A merged
    // job must leave Jobs, or it would land in Kept or Refused.
    TJobs Jobs = C.Jobs;
    const std::vector<std::string> Reasons = RefuseCollidingJobs(Jobs, SingleImageWriter(), Count);
    ASSERT_EQ(Reasons.size(), Jobs.size());
    std::set<std::string> Kept, Refused, Expected;
    // An empty reason means the job is kept.
    for (size_t I = 0; I < Jobs.size(); ++I) (Reasons[I].empty() ? Kept : Refused).insert(Jobs[I].first);
    for (const auto& Job : C.Jobs)
      if (!C.Refused.count(Job.first) && !C.Merged.count(Job.first)) Expected.insert(Job.first);
    EXPECT_EQ(Kept, Expected);
    EXPECT_EQ(Refused, C.Refused);
    // Each reason names its own input first and the one it meets.
    for (size_t I = 0; I < Jobs.size(); ++I) {
      const std::string& Line = Reasons[I];
      if (Line.empty()) continue;
      // rfind at position 0 tests that the reason starts with its own input and the fixed text.
      EXPECT_EQ(Line.rfind(Jobs[I].first + ": not converted: ", 0), 0u) << Line;
      size_t Named = 0;
      // Counts the other refused inputs that appear after the job's own name, so each reason must
      // name at least one job it meets.
      for (const std::string& Other : C.Refused)
        Named += Other != Jobs[I].first && Line.find(Other, Jobs[I].first.size()) != std::string::npos;
      EXPECT_GE(Named, 1u) << Line;
    }
    EXPECT_EQ(Decoded, C.Decoded);
  }
}

// The names the collision rule reckons with are those the writer saves.
TEST(BatchCollisions, NumberedNames) {
  const imaging::TImageFileFormat& Bmp = SingleImageWriter();
  // One image keeps the given name; two get 000 and 001 before the extension.
  EXPECT_EQ(Bmp.OutputFileNames("o/x.bmp", 1), std::vector<std::string>{"o/x.bmp"});
  EXPECT_EQ(Bmp.OutputFileNames("o/x.bmp", 2), (std::vector<std::string>{"o/x000.bmp", "o/x001.bmp"}));
  // The numbers widen past three digits, so with 1001 images the last is 1000; a name without an
  // extension just gets the number appended.
  EXPECT_EQ(Bmp.OutputFileNames("o/x", 1001).back(), "o/x1000");
  const imaging::TImageFileFormat* Png = imaging::FileFormatByExtension("png");
  ASSERT_TRUE(Png != nullptr && Png->IsMultiImageFormat());
  // A multi-image format writes every image into the one given name.
  EXPECT_EQ(Png->OutputFileNames("o/x.png", 8), std::vector<std::string>{"o/x.png"});
}

}  // namespace
