// Where a transform keeps the parameters its algebra works on: a few runs of
// consecutive floats (an affine keeps translation, rotation, ... in separate
// arrays, a field one volume per component), visited in order.
#pragma once

#include "common/nuqFatalMisuse.h"

class nuqTransformBase;

class nuqParameterSpan {
 public:
  static constexpr int kMaxRuns = 5;

  // Adds iCount floats at pData as the next run; empty runs are left out.
  void Append(const float *pData, int iCount) {
    if (pData == nullptr || iCount <= 0) return;
    if (m_iRuns == kMaxRuns) nuqFatalMisuse("error: too many runs in a parameter span\n");
    m_apData[m_iRuns] = pData;
    m_aiCount[m_iRuns] = iCount;
    ++m_iRuns;
    m_iSize += iCount;
  }
  int GetSize() const { return m_iSize; }
  int GetNumberOfRuns() const { return m_iRuns; }
  const float *GetRun(int i) const { return m_apData[i]; }
  int GetRunSize(int i) const { return m_aiCount[i]; }

 private:
  const float *m_apData[kMaxRuns] = {};
  int m_aiCount[kMaxRuns] = {};
  int m_iRuns = 0;
  int m_iSize = 0;
};

// What the algebra asks a span for: element-wise operations and AddScaled,
// Scale (the entries a scaling changes), or reductions with another
// transform (DotProduct).
enum class nuqAlgebraUse { kCombine, kScale, kReduce };
