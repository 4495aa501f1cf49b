#!/usr/bin/python3
"""Inputs of the peer-transform tests (tests/cli/test_cli_peer_transforms.cpp),
written into the current folder with nibabel + numpy.

- ref.nii: 12x10x8 voxels of 1.5 x 2 x 2.5 mm, int16 ramp, qform only, the grid
  turned about z and x so that directions matter; src.nii: 10x9x7 voxels of
  2 x 1.75 x 3 mm, turned another way, qform only; srcflip.nii: src with a
  left-handed qform (negative determinant, no FSL x flip);
- elastix TransformParameters files, each with the reference's grid so that
  transformix samples on it: translation_tp.txt, euler_tp.txt,
  eulerzyx_tp.txt, similarity_tp.txt (and similarity_affine_tp.txt, the same
  map as an AffineTransform), affine_tp.txt, bspline_tp.txt;
  chain_tp.txt (affine composed after euler_tp.txt, named relative to this
  folder), add_tp.txt (affine added to translation_tp.txt), bchain_tp.txt
  (B-spline composed after euler_tp.txt);
- fixed.nii, moving.nii (24^3 voxels of 2 mm, two Gaussian blobs moved a
  little) and elastix_euler.txt, elastix_bspline.txt: a tiny registration
  for elastix itself, whose TransformParameters files the test then reads;
- flirt.mat: an FSL FLIRT matrix (rotation, scaling, shear, shift);
- mrtrix.txt: a 4x4 RAS world matrix as MRtrix3 writes it.

elastix's world is LPS (x and y negated against NIfTI's RAS); it lists
direction matrices column by column.
"""
import math

import nibabel as nib
import numpy as np

F = np.diag([-1.0, -1.0, 1.0])


def rot(axis, deg):
    a = math.radians(deg)
    c, s = math.cos(a), math.sin(a)
    m = np.eye(3)
    i, j = [(1, 2), (0, 2), (0, 1)][axis]
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


def nums(values, fmt='%.10g'):
    return ' '.join(fmt % v for v in values)


def image(name, size, spacing, R, centre_world, flip=False):
    spacing = np.array(spacing)
    R = R @ np.diag([-1.0, 1.0, 1.0]) if flip else R
    centre = (np.array(size) - 1) / 2.0
    aff = np.eye(4)
    aff[:3, :3] = R * spacing
    aff[:3, 3] = np.array(centre_world) - R @ (centre * spacing)
    ramp = np.arange(size[0], dtype=np.int16)[:, None, None]
    img = nib.Nifti1Image(np.broadcast_to(ramp, size).copy(), None)
    img.set_qform(aff, code=1)
    img.set_sform(None, code=0)
    nib.save(img, name)
    return nib.load(name).header.get_qform()


size = (12, 10, 8)
spacing = np.array([1.5, 2.0, 2.5])
q = image('ref.nii', size, spacing, rot(2, 7.0) @ rot(0, -4.0), [3.0, -12.0, 20.0])
image('src.nii', (10, 9, 7), [2.0, 1.75, 3.0], rot(1, 5.0) @ rot(2, -6.0), [1.0, -9.0, 22.0])
image('srcflip.nii', (10, 9, 7), [2.0, 1.75, 3.0], rot(1, 5.0) @ rot(2, -6.0), [1.0, -9.0, 22.0],
      flip=True)

common = ['(FixedImageDimension 3)', '(MovingImageDimension 3)',
          '(FixedInternalImagePixelType "float")', '(MovingInternalImagePixelType "float")',
          '(ResampleInterpolator "FinalBSplineInterpolator")',
          '(FinalBSplineInterpolationOrder 3)', '(Resampler "DefaultResampler")',
          '(DefaultPixelValue 0)', '(ResultImageFormat "nii.gz")',
          '(ResultImagePixelType "float")', '(CompressResultImage "false")',
          '(Size %s)' % nums(size, '%d'), '(Index 0 0 0)', '(Spacing %s)' % nums(spacing),
          '(Origin %s)' % nums(F @ q[:3, 3]),
          '(Direction %s)' % nums((F @ (q[:3, :3] / spacing)).T.ravel()),
          '(UseDirectionCosines "true")']


def write(name, kind, params, extra=(), initial='NoInitialTransform', combine='Compose'):
    lines = ['// written by peer_transforms_make.py', '(Transform "%s")' % kind,
             '(NumberOfParameters %d)' % len(params),
             '(TransformParameters %s)' % nums(params),
             '(InitialTransformParametersFileName "%s")' % initial,
             '(HowToCombineTransforms "%s")' % combine]
    open(name, 'w').write('\n'.join(lines + list(extra) + common) + '\n')


centre = '(CenterOfRotationPoint %s)' % nums(F @ np.array([4.0, -10.0, 18.0]))
write('translation_tp.txt', 'TranslationTransform', [1.5, -2.0, 0.75])
write('euler_tp.txt', 'EulerTransform', [0.05, -0.08, 0.12, 2.0, -1.0, 3.0],
      [centre, '(ComputeZYX "false")'])
write('eulerzyx_tp.txt', 'EulerTransform', [0.05, -0.08, 0.12, 2.0, -1.0, 3.0],
      [centre, '(ComputeZYX "true")'])
write('similarity_tp.txt', 'SimilarityTransform', [0.03, -0.05, 0.08, -1.0, 2.5, 0.5, 1.07],
      [centre])
# Debian's transformix lacks SimilarityTransform: the same similarity as an
# AffineTransform, its matrix from the axis and angle of the versor
# (Rodrigues' formula) rather than from the versor's own product form.
versor, scale = np.array([0.03, -0.05, 0.08]), 1.07
axis, angle = versor / np.linalg.norm(versor), 2 * math.asin(np.linalg.norm(versor))
K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
S = scale * (math.cos(angle) * np.eye(3) + math.sin(angle) * K +
             (1 - math.cos(angle)) * np.outer(axis, axis))
write('similarity_affine_tp.txt', 'AffineTransform', list(S.ravel()) + [-1.0, 2.5, 0.5], [centre])
affine = [1.04, 0.05, -0.03, -0.02, 0.97, 0.06, 0.04, -0.05, 1.02, 1.0, -2.0, 1.5]
write('affine_tp.txt', 'AffineTransform', affine, [centre])
write('chain_tp.txt', 'AffineTransform', affine, [centre], initial='euler_tp.txt')
write('add_tp.txt', 'AffineTransform', affine, [centre], initial='translation_tp.txt',
      combine='Add')

# B-spline grid on LPS axes around the reference, with three rings of zero
# nodes: elastix leaves a point unmoved unless all 4x4x4 nodes around it lie
# inside the grid.
corners = np.array([[i, j, k, 1] for i in (0, size[0] - 1) for j in (0, size[1] - 1)
                    for k in (0, size[2] - 1)])
lps = (F @ (q @ corners.T)[:3]).T
s = 8.0
node0 = np.floor(lps.min(0)) - 4 * s
n = [int(math.ceil((lps.max(0)[a] - node0[a]) / s)) + 5 for a in range(3)]
rng = np.random.RandomState(20261213)
coef = np.zeros((n[2], n[1], n[0], 3))
coef[3:-3, 3:-3, 3:-3] = np.round(rng.uniform(-3.0, 3.0, size=(n[2] - 6, n[1] - 6, n[0] - 6, 3)), 4)
bspline = np.concatenate([coef[..., k].ravel() for k in range(3)])
grid = ['(GridSize %s)' % nums(n, '%d'), '(GridIndex 0 0 0)', '(GridSpacing %s)' % nums([s] * 3),
        '(GridOrigin %s)' % nums(node0), '(GridDirection 1 0 0 0 1 0 0 0 1)',
        '(BSplineTransformSplineOrder 3)', '(UseCyclicTransform "false")']
write('bspline_tp.txt', 'BSplineTransform', bspline, grid)
write('bchain_tp.txt', 'BSplineTransform', bspline, grid, initial='euler_tp.txt')

# FLIRT: src -> ref in scaled voxels.
M = np.eye(4)
M[:3, :3] = rot(0, 4.0) @ rot(2, -3.0) @ np.array([[1.03, 0.02, 0.0], [0.0, 0.98, 0.03],
                                                     [0.0, 0.0, 1.01]])
M[:3, 3] = [1.2, -0.8, 2.1]
np.savetxt('flirt.mat', M, fmt='%.8f', delimiter='  ')

W = np.eye(4)
W[:3, :3] = rot(1, -5.0) @ rot(0, 3.0) @ np.diag([1.02, 0.99, 1.01])
W[:3, 3] = [2.5, -1.5, 1.0]
open('mrtrix.txt', 'w').write('#! written by peer_transforms_make.py\n' +
                              '\n'.join(nums(row, '%.12g') for row in W) + '\n')

# A registration for elastix itself: rigid, then a B-spline of 12 mm.
n = 24
gx, gy, gz = np.meshgrid(*[np.arange(n)] * 3, indexing='ij')


def blobs(c1, c2):
    b = [np.exp(-((gx - c[0]) ** 2 + (gy - c[1]) ** 2 + (gz - c[2]) ** 2) / 40.0) for c in (c1, c2)]
    return (1000 * b[0] + 500 * b[1]).astype(np.float32)


grid = np.diag([2.0, 2.0, 2.0, 1.0])
grid[:3, 3] = [-20, -25, -15]
for name, centres in (('fixed.nii', ((11, 12, 11), (6, 6, 15))),
                      ('moving.nii', ((12.5, 11, 11.5), (7, 7, 14)))):
    img = nib.Nifti1Image(blobs(*centres), grid)
    img.set_qform(grid, code=1)
    img.set_sform(grid, code=1)
    nib.save(img, name)
registration = ['(Registration "MultiResolutionRegistration")', '(Metric "AdvancedMeanSquares")',
                '(Optimizer "AdaptiveStochasticGradientDescent")', '(Interpolator "BSplineInterpolator")',
                '(ResampleInterpolator "FinalBSplineInterpolator")', '(Resampler "DefaultResampler")',
                '(FixedImagePyramid "FixedSmoothingImagePyramid")',
                '(MovingImagePyramid "MovingSmoothingImagePyramid")', '(NumberOfResolutions 1)',
                '(MaximumNumberOfIterations 40)', '(ImageSampler "Full")',
                '(AutomaticScalesEstimation "true")', '(WriteResultImage "false")',
                '(ResultImageFormat "nii.gz")']
open('elastix_euler.txt', 'w').write('\n'.join(
    ['(Transform "EulerTransform")', '(AutomaticTransformInitialization "true")'] + registration) + '\n')
open('elastix_bspline.txt', 'w').write('\n'.join(
    ['(Transform "BSplineTransform")', '(FinalGridSpacingInPhysicalUnits 12)'] + registration) + '\n')
