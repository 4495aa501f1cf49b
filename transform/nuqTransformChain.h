// Several transforms read from one file, applied one after the other (type
// "CHAIN"). An ITK composite that mixes a B-spline with affines becomes one
// of these, so that one file stays one entry of the transform list (and
// one count of -n); the field, the Jacobian (by differences) and the
// inverse all see it through TransformWorldToWorld.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transform/nuqTransformBase.h"

class nuqTransformChain : public nuqGradientBase {
 public:
  nuqTransformChain();
  ~nuqTransformChain() override;

  std::string GetTransformType() const override;
  nuqTransformBase *CloneTo(nuqTransformBase *&pTarget) const override;
  // out = Tn(...T1(in)), the members in the order added.
  void TransformWorldToWorld(const float *pIn, float *pOut) const override;
  // Removes every member: the identity.
  bool SetIdentity() override;
  // The chain has no parameters of its own.
  int GetNumberOfParameters() const override;
  float GetParameterValue(int iIndex) const override;
  bool SetParameterValue(int iIndex, float fValue) override;

  // Adds pTransform, applied after the members already there.
  void Append(std::unique_ptr<nuqTransformBase> pTransform);
  int GetNumberOfMembers() const { return static_cast<int>(m_apMembers.size()); }
  const nuqTransformBase *GetMember(int i) const { return m_apMembers[static_cast<std::size_t>(i)].get(); }

 private:
  std::vector<std::unique_ptr<nuqTransformBase>> m_apMembers;
};
