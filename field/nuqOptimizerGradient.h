// Gradient ascent with a step length, an optional line search and stop rules.
//
// Each step: the metric fills the gradient container with the gradient of
// its value and reports the value; the direction (the gradient) is
// normalised (Normalise of the transform class: for a field, divided by its
// largest voxel displacement), weighted by the parameter scale, multiplied
// by step length x direction, and added to the transform. With the line
// search that unit step is repeated while the value keeps improving (up to
// m_iMaxLineSearchSteps); the first step that does not improve is taken
// back by half.
//
// Stop rules: no improvement of the value for m_iMaxNoImprovementSteps
// steps (0 disables), a gradient magnitude below 1e-20, an advance of 0;
// reaching m_iMaxSteps ends a run without the stop flag.
//
// A run ends on the best state it evaluated: the half step back, a unit step
// without line search and a step after the last improvement are never
// evaluated, and may be worse than a state already accepted. When the last
// state is not the best evaluated one, the best one's parameters (one copy
// of the transform, kept during the run) are put back; GetValue() then gives
// its value. A concatenation (regridding) starts the record afresh.
//
// nuqOptimizerGradientField is the variant for displacement fields: its run
// is quiet at the default verbosity, and a line search that advances exactly
// one unit step switches itself off for the rest of the run.
//
// Text form: the base text, then "\n#regular rate#\n%f\n",
// "\n#regular min step length#\n%f\n", "\n#current step#\n%f\n" (the step
// length) and "\n#Regridding portion#\n%f\n".
#pragma once

#include <memory>

#include "field/nuqOptimizerBase.h"
#include "transform/nuqTransformBase.h"

class nuqOptimizerGradient : public nuqOptimizerBase {
 public:
  nuqOptimizerGradient();
  ~nuqOptimizerGradient() override;

  // Also creates the gradient container (a zeroed clone) when there is none.
  void SetTransform(nuqTransformBase *transform) override;
  std::string GetOptimizerText() const override;
  bool ReadFromStream(std::istream &stream) override;
  void Run() override;
  nuqOptimizerBase *CloneTo(nuqOptimizerBase *target) override;

  virtual void SetRegularRate(float rate);
  virtual float GetRegularRate() const;
  virtual void SetStepLength(float length);
  virtual float GetStepLength() const;
  virtual void SetMinStepLength(float length);
  virtual float GetMinStepLength() const;
  virtual void SetRegriddingPortion(float portion);
  virtual float GetRegriddingPortion() const;
  // Moves the transform along the given direction (changed in place: scaled
  // by the parameter scale and the step length); returns the advance in unit
  // steps.
  virtual float AdvanceAlongDirection(nuqTransformBase *pDeltaCostCur);
  virtual void SetLineSearch(int on);
  virtual int GetLineSearch() const;
  virtual void SetMaxLineSearchSteps(int n);
  virtual int GetMaxLineSearchSteps() const;
  // Concatenates the transform into the context's field when the rules say
  // so (always with force); true when it did.
  virtual bool Regrid(bool force);
  [[nodiscard]] virtual bool ConcatenateTransforms();
  [[nodiscard]] virtual bool ConcatenateTransformsToField();
  [[nodiscard]] virtual bool ConcatenateTransformsNUpdate();
  virtual void PrepareDirection(nuqTransformBase *previousGradient, nuqTransformBase *gradient,
                                nuqTransformBase *previousDirection, nuqTransformBase *direction);

  nuqTransformBase *GetDeltaCostTransform() const { return m_pDeltaCostTransform.get(); }

 protected:
  // A clone of the transform with every parameter 0 (null without one).
  std::unique_ptr<nuqTransformBase> NewZeroClone() const;
  // Records a metric value of the transform as it is now: a better one than
  // any before in this run (or the first) has its parameters copied.
  void NoteEvaluated(double value);
  // Every change of the transform's parameters goes through here.
  void MoveTransform(nuqTransformBase *delta, float factor);
  // Puts the best evaluated state back when the transform is not in it.
  void EndOnBestEvaluated();

  std::unique_ptr<nuqTransformBase> m_pDeltaCostTransform;
  float m_fRegularRate;
  float m_fStepLength;
  float m_fMinStepLength;
  float m_fRegriddingPortion;
  int m_bLineSearch;
  int m_iMaxLineSearchSteps;
  // The best evaluated state of the current run: its parameters (only while
  // a run lasts), its value, and whether the transform is in it now.
  std::unique_ptr<nuqTransformBase> m_pBestTransform;
  double m_dBestEvaluatedValue;
  bool m_bHaveBestEvaluated;
  bool m_bInBestEvaluated;
};

class nuqOptimizerGradientField : public nuqOptimizerGradient {
 public:
  nuqOptimizerGradientField();
  ~nuqOptimizerGradientField() override;

  void Run() override;
  nuqOptimizerBase *CloneTo(nuqOptimizerBase *target) override;
  float AdvanceAlongDirection(nuqTransformBase *pDeltaCostCur) override;
};
