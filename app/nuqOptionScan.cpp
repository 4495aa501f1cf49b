#include "app/nuqOptionScan.h"

#include <cstring>
#include <iostream>

#include "common/nuqConsole.h"
#include "app/nuqFieldSetup.h"
#include "image/nuqImageIO.h"
#include "app/nuqLocalAffineSetup.h"
#include "app/nuqPeerTransformLoader.h"
#include "app/nuqTransformLoader.h"
#include "field/nuqVectorFields.h"

namespace {

// Position in the argument list. An option that takes values moves the
// cursor onto its last value; the scan then keeps testing at that position,
// so a value that spells a later option is taken as that option.
//
// A dry walk moves the cursor exactly as the real scan does but reads,
// creates and prints nothing: it only finds out which arguments stand in
// option position, and whether each matched an option test.
struct nuqArgCursor {
  int argc;
  char **argv;
  int i;
  bool dry = false;
  int start = 0;         // where the tests of this position began
  bool matched = false;  // the argument at start passed one of the name tests

  bool Is(const char *option) {
    if (std::strcmp(argv[i], option) != 0) return false;
    if (i == start) matched = true;
    return true;
  }
  // Number of arguments after the cursor.
  int Left() const { return argc - 1 - i; }
  const char *Next() { return argv[++i]; }
  const char *Peek() const { return argv[i + 1]; }
};

bool IsTextMatrixName(const std::string &strName) {
  return strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".txt") == 0;
}

bool HasRoomForTransform(const nuqRun &run) {
  if (run.nTransformsRead < kMaxTransforms) return true;
  std::cerr << "error: more than " << kMaxTransforms << " transforms\n";
  return false;
}

// -loc i s...s
int ScanRegionNames(nuqArgCursor &c, nuqRunSettings &s) {
  const int count = ParseIntValue(c.Next());
  s.nLocalRegions = count;
  if (count < 1) return kRunOk;
  if (count > kMaxLocalRegions) {
    if (c.dry) return kRunFailed;
    std::cerr << "error: -loc names " << count << " regions, more than " << kMaxLocalRegions
              << "\n";
    return kRunFailed;
  }
  if (count > c.Left()) {
    if (c.dry) return kRunFailed;
    std::cerr << "error: -loc needs " << count << " region image names, only " << c.Left()
              << " follow\n";
    return kRunFailed;
  }
  for (int k = 0; k < count; ++k) s.aRegionFileNames[k] = c.Next();
  return kRunOk;
}

// -locaff i s...s
int ScanLocalAffines(nuqArgCursor &c, nuqRun &run) {
  const int count = ParseIntValue(c.Next());
  if (count > c.Left()) {
    if (c.dry) return kRunFailed;
    std::cerr << "error: -locaff needs " << count << " affine file names, only " << c.Left()
              << " follow\n";
    return kRunFailed;
  }
  if (c.dry) {
    // The real scan stops here when the transform refuses the count.
    if (count > kMaxLocalRegions) return kRunFailed;
    for (int k = 0; k < count; ++k) c.Next();
    return kRunOk;
  }
  if (!HasRoomForTransform(run)) return kRunFailed;
  std::unique_ptr<nuqTransformBase> &entry = run.apTransforms[run.nTransformsRead];
  if (!CreateLocalAffines(entry, count)) return kRunFailed;
  std::string sources;
  for (int k = 0; k < count; ++k) {
    const std::string name = c.Next();
    sources += (k ? " " : "") + name;
    if (!ReadLocalAffineFile(entry.get(), k, name)) {
      std::cerr << "error: set " << k << "th local affine failed!\n";
      return kRunFailed;
    }
    if (IsSuccessShown()) std::cout << "success: \t read in local affine " << name << "\n";
  }
  run.settings.nLocalRegions = count;
  ++run.nTransformsRead;
  run.transformSources.push_back(sources);
  return kRunOk;
}

// -mask s; a repeated -mask replaces the earlier one.
int ScanMask(nuqArgCursor &c, nuqRun &run) {
  const std::string name = c.Next();
  if (c.dry) return kRunOk;
  if (!ReadImageFile(&run.maskImage, name)) {
    std::cout << "error: open mask image fail" << name << "\n";
    return kRunFailed;
  }
  return kRunOk;
}

// -inv [f], -invsdi [f]: the mode is set even without a value.
void ScanInverse(nuqArgCursor &c, nuqRunSettings &s, nuqInverseMode mode) {
  s.eInverseMode = mode;
  if (c.Left() >= 1 && !IsOptionToken(c.Peek())) s.fInverseSamplingFactor = ParseFloatValue(c.Next());
}

// -invfp [n]: likewise, n the most fixed-point steps per voxel.
void ScanInverseFixedPoint(nuqArgCursor &c, nuqRunSettings &s) {
  s.eInverseMode = nuqInverseMode::FixedPoint;
  if (c.Left() >= 1 && !IsOptionToken(c.Peek())) s.nInverseIterations = ParseIntValue(c.Next());
}

void ScanFacet(nuqArgCursor &c, nuqRunSettings &s) {
  for (float &v : s.fFacetFrom) v = ParseFloatValue(c.Next());
  for (float &v : s.fFacetTo) v = ParseFloatValue(c.Next());
}

void ScanRoi(nuqArgCursor &c, nuqRunSettings &s) {
  for (int k = 0; k < 3; ++k) s.iRoiFrom[k] = ParseIntValue(c.Next());
  for (int k = 0; k < 3; ++k) s.iRoiTo[k] = ParseIntValue(c.Next());
  if (!c.dry && IsSuccessShown())
    std::cout << "success: roi from " << s.iRoiFrom[0] << " " << s.iRoiFrom[1] << " "
              << s.iRoiFrom[2] << " to " << s.iRoiTo[0] << " " << s.iRoiTo[1] << " "
              << s.iRoiTo[2] << "\n";
}

int ScanOutputPrefix(nuqArgCursor &c, nuqRunSettings &s) {
  if (c.Left() < 1) {
    if (c.dry) return kRunNoPrefix;
    std::cerr << "error: no saving name with -o\n";
    return kRunNoPrefix;
  }
  s.strOutputPrefix = c.Next();
  if (!c.dry && IsSuccessShown())
    std::cout << "success: output result file name prefix is " << s.strOutputPrefix << "\n";
  return kRunOk;
}

int ScanTransformCount(nuqArgCursor &c, nuqRunSettings &s) {
  if (c.Left() < 1) {
    if (c.dry) return kRunNoTransformCount;
    std::cerr << "error: no number of transformations with -n \n";
    return kRunNoTransformCount;
  }
  s.nExpectedTransforms = ParseIntValue(c.Next());
  s.bTransformCountGiven = true;
  if (!c.dry && IsSuccessShown())
    std::cout << "success: number of transforms is " << s.nExpectedTransforms << "\n";
  return kRunOk;
}

// -t s: the loader picks the class by extension and prints its own reasons.
int ScanTransformFile(nuqArgCursor &c, nuqRun &run) {
  if (c.Left() < 1) {
    if (c.dry) return kRunNoTransformName;
    std::cerr << "error: no transformation file name with -t \n";
    return kRunNoTransformName;
  }
  const std::string name = c.Next();
  if (c.dry) return kRunOk;
  if (!HasRoomForTransform(run)) return kRunFailed;
  // A -tfmt or -flirt before this file applies to it alone.
  nuqPeerTransformFormat peer;
  peer.strConvention = run.settings.strPendingTransformFormat;
  peer.bFlirt = !run.settings.strPendingFlirtSource.empty();
  peer.strFlirtSource = run.settings.strPendingFlirtSource;
  peer.strFlirtReference = run.settings.strPendingFlirtReference;
  nuqVectorConvention convention = nuqVectorConvention::kItk;
  const bool named = ParseVectorConvention(run.settings.strPendingTransformFormat, convention);
  run.settings.strPendingTransformFormat.clear();
  run.settings.strPendingFlirtSource.clear();
  run.settings.strPendingFlirtReference.clear();
  // A failed load leaves its object in the entry; it is destroyed at exit.
  const nuqPeerLoad peerLoad = ReadPeerTransform(run.apTransforms[run.nTransformsRead], name, peer);
  bool read = peerLoad == nuqPeerLoad::kRead;
  if (peerLoad == nuqPeerLoad::kFailed) std::cerr << "error: reading transform file:" << name << "\n";
  if (peerLoad == nuqPeerLoad::kNotPeer)
    read = ReadTransformFile(run.apTransforms[run.nTransformsRead], name, named ? &convention : nullptr);
  if (!read) {
    std::cerr << "error: read transforamtion file " << name << "\n";
    return kRunTransformUnreadable;
  }
  ++run.nTransformsRead;
  run.transformSources.push_back(name);
  if (IsSuccessShown()) std::cout << "success: read transformation file " << name << "\n";
  return kRunOk;
}

// -d x y z. Only 2-D and 3-D references take a field from three component
// images; a 4-D field would need a fourth name.
int ScanFieldImages(nuqArgCursor &c, nuqRun &run) {
  const char *const *names = c.argv + c.i + 1;
  c.i += 3;
  if (c.dry) return kRunOk;
  if (!HasRoomForTransform(run)) return kRunFailed;
  const int dimension = run.referenceImage.GetDimension();
  bool ok = false;
  if (dimension == 2 || dimension == 3) {
    ok = CreateFieldTransformFromImages(run.apTransforms[run.nTransformsRead], dimension, names);
  } else {
    std::cerr << "error: -d takes three component images and needs a 2-D or 3-D reference image, "
                 "this one is "
              << dimension << "-D\n";
  }
  if (!ok) {
    std::cerr << "error: set field transforamtion image file error \n";
    return kRunFieldImages;
  }
  ++run.nTransformsRead;
  run.transformSources.push_back(std::string(names[0]) + " " + names[1] + " " + names[2]);
  return kRunOk;
}

// -vec FORMAT and -tfmt FORMAT: the value must name a convention.
int ScanVectorFormat(nuqArgCursor &c, const char *option, nuqVectorConvention &convention) {
  if (c.Left() < 1) {
    if (c.dry) return kRunFailed;
    std::cerr << "error: " << option << " needs a format (itk or mrtrix)\n";
    return kRunFailed;
  }
  const std::string value = c.Next();
  if (ParseVectorConvention(value, convention)) return kRunOk;
  if (c.dry) return kRunFailed;
  std::cerr << "error: " << option << " takes itk or mrtrix, not " << value << "\n";
  return kRunFailed;
}

// -tfmt FORMAT: a vector convention, or the 4x4 matrix convention of a
// toolkit (niftyreg names only a matrix convention).
int ScanTransformFormat(nuqArgCursor &c, nuqRunSettings &s) {
  if (c.Left() < 1) {
    if (c.dry) return kRunFailed;
    std::cerr << "error: -tfmt needs a format (itk, mrtrix or niftyreg)\n";
    return kRunFailed;
  }
  const std::string value = c.Next();
  nuqVectorConvention convention;
  if (ParseVectorConvention(value, convention)) {
    s.strPendingTransformFormat = VectorConventionName(convention);
    return kRunOk;
  }
  if (value == "niftyreg") {
    s.strPendingTransformFormat = value;
    return kRunOk;
  }
  if (c.dry) return kRunFailed;
  std::cerr << "error: -tfmt takes itk, mrtrix or niftyreg, not " << value << "\n";
  return kRunFailed;
}

// -flirt SRC REF: the images the next -t file's FLIRT matrix was estimated
// between (flirt -in SRC -ref REF).
int ScanFlirtImages(nuqArgCursor &c, nuqRunSettings &s) {
  if (c.Left() < 2) {
    if (c.dry) return kRunFailed;
    std::cerr << "error: -flirt needs two image names (the FLIRT -in and -ref images)\n";
    return kRunFailed;
  }
  s.strPendingFlirtSource = c.Next();
  s.strPendingFlirtReference = c.Next();
  return kRunOk;
}

// -stats FILE
int ScanStatsFile(nuqArgCursor &c, nuqRunSettings &s) {
  if (c.Left() < 1) {
    if (c.dry) return kRunFailed;
    std::cerr << "error: -stats needs a file name\n";
    return kRunFailed;
  }
  s.strStatsFile = c.Next();
  return kRunOk;
}

// One position of the scan: the tests in their fixed order.
int ScanPosition(nuqArgCursor &c, nuqRun &run) {
  nuqRunSettings &s = run.settings;
  int status = kRunOk;
  c.start = c.i;
  c.matched = false;
  // Read by the verbosity pre-scan; its value never looks like an option.
  if (c.Is("-v")) return kRunOk;
  if (c.Is("-loc") && c.Left() >= 1 && (status = ScanRegionNames(c, s)) != kRunOk) return status;
  if (c.Is("-locaff") && c.Left() >= 1 && (status = ScanLocalAffines(c, run)) != kRunOk)
    return status;
  if (c.Is("-ic")) s.bIc = true;
  if (c.Is("-diff")) s.bDiff = true;
  if (c.Is("-mask") && c.Left() >= 1 && (status = ScanMask(c, run)) != kRunOk) return status;
  if (c.Is("-sqrt") && c.Left() >= 1) {
    s.bSqrt = true;
    s.nSqrtTimes = ParseIntValue(c.Next());
  }
  if (c.Is("-inv")) ScanInverse(c, s, nuqInverseMode::Iterative);
  if (c.Is("-invsdi")) ScanInverse(c, s, nuqInverseMode::ScatteredData);
  if (c.Is("-invfp")) ScanInverseFixedPoint(c, s);
  if (c.Is("-inverr")) s.bInverseError = true;
  if (c.Is("-nogz")) s.bNoGzip = true;
  if (c.Is("-facet") && c.Left() >= 6) ScanFacet(c, s);
  if (c.Is("-savenewAFFS")) s.bSaveNewAFFS = true;
  if (c.Is("-roi") && c.Left() >= 6) ScanRoi(c, s);
  if (c.Is("-png")) s.bPng = true;
  if (c.Is("-stats") && (status = ScanStatsFile(c, s)) != kRunOk) return status;

  // At most one of these per position.
  if (c.Is("-o")) return ScanOutputPrefix(c, s);
  if (c.Is("-mag")) {
    s.bMag = true;
  } else if (c.Is("-jac")) {
    s.bJac = true;
    if (!c.dry && !run.jacobianImage.NewImage(run.referenceImage.GetInfo())) return kRunFailed;
  } else if (c.Is("-fld")) {
    // accepted and ignored
  } else if (c.Is("-matrix")) {
    s.bMatrix = true;
  } else if (c.Is("-n")) {
    return ScanTransformCount(c, s);
  } else if (c.Is("-t")) {
    return ScanTransformFile(c, run);
  } else if (c.Is("-d")) {
    if (c.Left() >= 3) return ScanFieldImages(c, run);
  } else if (c.Is("-sum")) {
    s.bSum = true;
  } else if (c.Is("-vec")) {
    nuqVectorConvention convention;
    if ((status = ScanVectorFormat(c, "-vec", convention)) != kRunOk) return status;
    s.nVectorFormats |= convention == nuqVectorConvention::kItk ? kVectorItk : kVectorMrtrix;
  } else if (c.Is("-tfmt")) {
    return ScanTransformFormat(c, s);
  } else if (c.Is("-flirt")) {
    return ScanFlirtImages(c, s);
  }
  return kRunOk;
}

}  // namespace

int ScanOptions(int argc, char **argv, nuqRun &run) {
  nuqArgCursor cursor{argc, argv, 2};
  for (; cursor.i < argc; ++cursor.i) {
    const int status = ScanPosition(cursor, run);
    if (status != kRunOk) return status;
  }
  nuqRunSettings &s = run.settings;
  // A matrix convention left after the last -t names the form of the
  // -matrix output when it is a .txt file.
  if (s.bMatrix && IsMatrixConvention(s.strPendingTransformFormat) && IsTextMatrixName(s.strOutputPrefix)) {
    s.strMatrixOutputConvention = s.strPendingTransformFormat;
    s.strPendingTransformFormat.clear();
  }
  if (!s.strPendingFlirtSource.empty()) {
    std::cerr << "warning: -flirt " << s.strPendingFlirtSource << " " << s.strPendingFlirtReference
              << " is not followed by -t; ignored\n";
    s.strPendingFlirtSource.clear();
    s.strPendingFlirtReference.clear();
  }
  if (!run.settings.strPendingTransformFormat.empty()) {
    std::cerr << "warning: -tfmt " << run.settings.strPendingTransformFormat
              << " is not followed by -t; ignored\n";
    run.settings.strPendingTransformFormat.clear();
  }
  return kRunOk;
}

int FindUnknownOption(int argc, char **argv, nuqRunSettings *walked) {
  // The dry walk fills settings that nobody reads; it never touches a file.
  nuqRun scratch;
  nuqArgCursor cursor{argc, argv, 2};
  cursor.dry = true;
  for (; cursor.i < argc; ++cursor.i) {
    const int position = cursor.i;
    // Where the real scan stops with its own message, the walk stops too.
    if (ScanPosition(cursor, scratch) != kRunOk) break;
    if (!cursor.matched && IsOptionToken(argv[position])) return position;
  }
  if (walked) *walked = scratch.settings;
  return 0;
}
