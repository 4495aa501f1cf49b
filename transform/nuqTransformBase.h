// Root of every spatial transform of the toolkit.
//
// Conventions shared by all transform classes:
// - A point is float[4] (x, y, z, t). World points are millimetres, grid
//   points continuous voxel indices; only the first GetDimension() entries
//   are significant.
// - A Jacobian is float[16], row-major, element (r, c) = d out_r / d in_c,
//   identity in rows and columns at or beyond the dimension.
// - Parameters are an indexed float vector (GetNumberOfParameters,
//   GetParameterValue, SetParameterValue). The algebra below (sums, scaling,
//   dot products) is written once here over the span a class reports
//   (GetParameterSpan, GetAlgebraSpan, GetAlgebraOperand), followed by the
//   class's OnParametersChanged; a class without a span is worked on
//   through the three indexed operations.
// - Images handed to SetImages are never owned by the transform.
//
// Transform text files start with the common header
// "#dimension#\n%i\n#one to one#\n%i\n" and are read with the line rules of
// ReadTransformLine below.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "transform/nuqParameterSpan.h"

template <class T> class nuqImageDataT;
class nuqCostFunction;

class nuqTransformBase {
 public:
  nuqTransformBase();
  virtual ~nuqTransformBase();

  // Stores both images; takes their common dimension when none is set yet.
  [[nodiscard]] virtual bool SetImages(nuqImageDataT<short> *pTestImage,
                                       nuqImageDataT<short> *pRefImage);
  virtual nuqImageDataT<short> *GetTestImage() const;
  virtual nuqImageDataT<short> *GetRefImage() const;
  virtual int GetDimension() const;
  virtual bool SetDimension(int iDimension);
  // "TFM" here; "AFF", "AFFS", "FFD", "FLD" in the concrete classes.
  virtual std::string GetTransformType() const;
  virtual bool IsSameType(const nuqTransformBase *pOther) const;
  // Copies the members of this class into pTarget; a null target yields
  // null here (concrete classes create an object of their own class, the
  // caller owning it). The per-class copy step of Clone, and the one place
  // where a transform class allocates with new: callers take ownership
  // through Clone().
  virtual nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const;
  // A new copy of this transform, null for a class that cannot create one.
  std::unique_ptr<nuqTransformBase> Clone() const;

  // Test-grid point -> world -> transform -> reference grid; true when the
  // result lies outside the reference grid box.
  virtual bool AdjustToRefGrid(const float *pTestGrid, float *pRefGrid) const;
  virtual void AdjustTestToworld(const float *pTestGrid, float *pWorld) const;
  virtual void TransformWorldToWorld(const float *pIn, float *pOut) const = 0;
  virtual void InverseTransformWorldToWorld(const float *pIn, float *pOut) const;
  virtual bool GetJacobianMatrixAtTestGrid(const float *pTestGrid, float *pJacobian) const;
  // Central differences with a total step of one world unit (not divided).
  virtual bool GetJacobianMatrixWorld(const float *pWorld, float *pJacobian) const;
  virtual void PushForwardGradientVector(const float *pVector, float *pOut, const float *pWorld) const;
  virtual void PullBackGradientVector(const float *pVector, float *pOut, const float *pWorld) const;

  // Parameter algebra; p is this transform's algebra span. The sums and
  // differences and AddScaled return OnParametersChanged(); the others true
  // once their operands are accepted.
  [[nodiscard]] virtual bool SetAllParameters(float fValue);
  virtual bool SetAllParametersWithoutUpdate(float fValue);
  [[nodiscard]] virtual bool SetToSum(nuqTransformBase *pA, nuqTransformBase *pB);
  [[nodiscard]] virtual bool Add(nuqTransformBase *pOther);
  [[nodiscard]] virtual bool SetToDifference(nuqTransformBase *pA, nuqTransformBase *pB);
  [[nodiscard]] virtual bool Subtract(nuqTransformBase *pOther);
  [[nodiscard]] virtual bool SetToScaled(nuqTransformBase *pOther, float fFactor);
  [[nodiscard]] virtual bool Scale(float fFactor);
  [[nodiscard]] virtual bool SetToProduct(nuqTransformBase *pA, nuqTransformBase *pB);
  [[nodiscard]] virtual bool Multiply(nuqTransformBase *pOther);
  virtual float GetMagnitude() const;
  virtual float Normalise(bool bPerGroup);
  virtual float GetMaxAbsParameter() const;
  virtual float DotProduct(nuqTransformBase *pOther) const;
  virtual bool SetIdentity() = 0;

  // Reads the common header (dimension, one-to-one flag).
  [[nodiscard]] virtual bool ReadFromStream(std::istream &in);
  [[nodiscard]] virtual bool ReadFromFile(const std::string &strFileName);
  virtual std::string GetTransformFileName() const;
  // The common header; concrete classes append their body.
  virtual std::string GetTransformText();
  // Appends "." + GetTransformType() unless the name already carries it.
  [[nodiscard]] virtual bool SaveToFile(const std::string &strFileName);
  virtual float ConstrainToInvertible();
  virtual void SetOneToOne(bool bOneToOne);
  // p := p + f * o. An operand read as a parameter vector whose own Scale
  // leaves entries alone (an affine's centre) is scaled by it first, on a
  // clone.
  [[nodiscard]] virtual bool AddScaled(nuqTransformBase *pOther, float fFactor);

  virtual int GetNumberOfParameters() const = 0;
  virtual float GetParameterValue(int iIndex) const = 0;
  // Concrete classes refresh their derived data (matrices) here.
  virtual bool SetParameterValue(int iIndex, float fValue) = 0;
  virtual bool SetParameterValueWithoutUpdate(int iIndex, float fValue);
  virtual int GetNumberOfFreeParameters() const;
  virtual int CountParametersNotBelow(float fThreshold) const;
  virtual int CountPositiveParameters() const;

  // Non-virtual access to the one-to-one flag.
  bool IsOneToOne() const { return m_bOneToOne; }

 protected:
  // Writes the text to strName through a temporary file renamed into place;
  // on success strName becomes the transform's file name.
  [[nodiscard]] bool SaveTextAs(const std::string &strName, const std::string &strText);

  // An operand as the algebra reads it: a span, or (pIndexed) a transform
  // read through GetParameterValue, 0 beyond its parameters.
  struct nuqAlgebraOperand {
    nuqParameterSpan span;
    const nuqTransformBase *pIndexed = nullptr;
    // Read as its parameter vector (the default), not by the class's rules.
    bool bParameterVector = false;
  };

  // The storage of the whole parameter vector in index order (element i is
  // GetParameterValue(i)); false when the class keeps no such storage, and
  // the algebra then goes through Get/SetParameterValue.
  virtual bool GetParameterSpan(nuqParameterSpan &span) const;
  // The entries of this transform an operation works on; the parameter span
  // unless a class restricts it.
  virtual bool GetAlgebraSpan(nuqParameterSpan &span, nuqAlgebraUse eUse) const;
  // How pOther is read against GetAlgebraSpan; false refuses it. Default:
  // any transform, through its parameter span when that span is its whole
  // parameter vector.
  virtual bool GetAlgebraOperand(const nuqTransformBase *pOther, nuqAlgebraUse eUse,
                                 nuqAlgebraOperand &operand) const;
  // Called once the operands of an element-wise operation are accepted and
  // before the spans are taken (an affine takes the operand's dimension).
  virtual void AdoptOperandDimension(const nuqTransformBase *pOperand);
  // Refreshes what derives from the parameters after the algebra changed
  // them; false when that failed.
  [[nodiscard]] virtual bool OnParametersChanged();
  // Whether Scale multiplies every entry of the parameter vector (an affine
  // leaves its centre and unused axes alone).
  bool ScalesWholeParameterVector() const;


  int m_iDimension;
  bool m_bOneToOne;
  nuqImageDataT<short> *m_pTestImage;
  nuqImageDataT<short> *m_pRefImage;
  std::string m_strTransformFileName;

 private:
  // p_k := op(p_k) over the algebra span; false when a setter refused.
  template <class Op>
  bool UpdateEach(nuqAlgebraUse eUse, Op op);
  // p_k := op(p_k, a_k, b_k) after accepting both operands and adopting the
  // dimension of pDimension; false when an operand is refused. bWritten is
  // false when a setter refused an entry.
  template <class Op>
  bool CombineOperands(const nuqTransformBase *pA, const nuqTransformBase *pB,
                       const nuqTransformBase *pDimension, bool &bWritten, Op op);
  // visit(p_k) over the reduction span.
  template <class Visit>
  void VisitEach(Visit visit) const;
};

// Adds a finite-difference gradient over a cost function to the interface;
// every concrete transform derives from it.
class nuqGradientBase : public nuqTransformBase {
 public:
  nuqGradientBase();
  ~nuqGradientBase() override;

  // Copies the base members and m_fGradientScale (when the target is a
  // gradient transform).
  nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const override;

  // gradient_i := value(p_i + h_i) - value(p_i - h_i), h_i from the step
  // transform (1 without one), 0 where h_i <= 0; stored into this transform.
  virtual bool ComputeGradient(nuqCostFunction *pCost, nuqTransformBase *pStep, bool bFlag);
  [[nodiscard]] virtual bool UpdateParameterMask(nuqTransformBase *pTransform, nuqTransformBase *pStep, bool bPreset);
  virtual void SetGradientScale(float fScale);

  float GetGradientScale() const { return m_fGradientScale; }

 protected:
  float m_fGradientScale;
};

// Applies transforms[0], then transforms[1], ... to the first iDim
// coordinates of pIn (null entries are skipped): out = Tn(...T1(in)).
// False when the list is missing or iCount <= 0.
bool JointTransformWorldToWorld(const nuqTransformBase *const *ppTransforms, int iCount, int iDim,
                                const float *pIn, float *pOut);

// Line rules of every transform text file: reads lines until one is
// non-empty after dropping its comment (from the first "#"; without "#" from
// the first "%"; without either from the first "?") and trimming blanks
// (space, tab, LF, CR, VT) at both ends. A line longer than 1023 characters
// is refused ("error: " line, false) unless a "#" within them starts its
// comment. False at end of file or on a stream error before such a line; a
// last line without a line break is accepted.
[[nodiscard]] bool ReadTransformLine(std::istream &in, std::string &strLine);

// Parses iCount numbers (as strtod does, so "nan" and "inf" are accepted)
// from the start of the text; false when fewer numbers begin it.
[[nodiscard]] bool ParseTransformNumbers(const std::string &strLine, float *pValues, int iCount);
// Same for integers (decimal, as strtol does).
[[nodiscard]] bool ParseTransformIntegers(const std::string &strLine, int *pValues, int iCount);

// The next value line (ReadTransformLine) parsed as above. False when no line
// can be read or it does not begin with the expected numbers.
[[nodiscard]] bool ReadTransformNumbers(std::istream &in, float *pValues, int iCount);
[[nodiscard]] bool ReadTransformInteger(std::istream &in, int &iValue);
// ParseTransformNumbers of a line just read from the stream; a line that ends
// before its iCount numbers (and holds nothing else) marks the stream as
// truncated when no value line follows it.
[[nodiscard]] bool ParseTransformLineNumbers(std::istream &in, const std::string &strLine, float *pValues,
                               int iCount);

// A read that failed because the file ended before all its values were read
// marks the stream (the line readers above do it); the refusal line of the
// file then says so. MarkTransformStreamTruncated is for readers with their
// own line loops; LineEndsBeforeNumbers tells whether a line holds fewer than
// iCount numbers and nothing else.
void MarkTransformStreamTruncated(std::istream &in);
bool IsTransformStreamTruncated(std::istream &in);
bool LineEndsBeforeNumbers(const std::string &strLine, int iCount);
// Whether a value line follows in the stream (consumes the rest of it).
bool HasTransformContentLeft(std::istream &in);
// " (truncated: the file ends before all its values were read)" for a marked
// stream, else empty: appended to a reader's failure line before its "\n".
std::string TruncatedStreamSuffix(std::istream &in);
