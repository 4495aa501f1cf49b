/*
 * Composes member transforms that the chain owns, in the order they were appended, with no
 * parameters of its own. The whole point is passed through each member in turn, and cloning copies
 * every member, so a copy never shares members with its source.
 */
#include "transform/nuqTransformChain.h"

nuqTransformChain::nuqTransformChain() { m_iDimension = 3; }

nuqTransformChain::~nuqTransformChain() = default;

std::string nuqTransformChain::GetTransformType() const { return "CHAIN"; }

nuqTransformBase *nuqTransformChain::CloneTo(nuqTransformBase *&pTarget) const {
  if (pTarget == nullptr) pTarget = new nuqTransformChain();
  nuqGradientBase::CloneTo(pTarget);
  auto *pChain = dynamic_cast<nuqTransformChain *>(pTarget);
  if (pChain != nullptr && pChain != this) {
    pChain->m_apMembers.clear();
    // Each member is copied with its own Clone, so the copy owns separate members; the target's
    // old members are cleared first, and copying onto itself is skipped.
    for (const auto &pMember : m_apMembers) pChain->m_apMembers.push_back(pMember->Clone());
  }
  return pTarget;
}

void nuqTransformChain::TransformWorldToWorld(const float *pIn, float *pOut) const {
  // All four coordinates are copied, so pIn and pOut may be the same array; with no members the
  // point comes out unchanged.
  float p[4] = {pIn[0], pIn[1], pIn[2], pIn[3]};
  for (const auto &pMember : m_apMembers) {
    float q[4];
    pMember->TransformWorldToWorld(p, q);
    for (int i = 0; i < 4; ++i) p[i] = q[i];
  }
  for (int i = 0; i < 4; ++i) pOut[i] = p[i];
}

bool nuqTransformChain::SetIdentity() {
  m_apMembers.clear();
  return true;
}

int nuqTransformChain::GetNumberOfParameters() const { return 0; }

float nuqTransformChain::GetParameterValue(int) const { return 0.0f; }

bool nuqTransformChain::SetParameterValue(int, float) { return false; }

void nuqTransformChain::Append(std::unique_ptr<nuqTransformBase> pTransform) {
  if (pTransform != nullptr) m_apMembers.push_back(std::move(pTransform));
}
