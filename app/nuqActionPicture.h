// -png: a quick-look picture beside the images of the field, -jac and
// inverse actions (image/nuqPicture.h draws it): prefix + "_field.png",
// "_jac.png" or "_inv.png".
#pragma once

#include <string>
#include <vector>

#include "image/nuqImageData.h"
#include "image/nuqPicture.h"

class nuqTransformBase;
struct nuqRun;
struct nuqRunSettings;

// The picture's file name for the action the settings select; empty when
// -png was not given, the action draws none or the prefix is empty.
std::string PictureFileName(const nuqRunSettings &settings);

// Before the action: warns when -png will write nothing, refuses (kRunFailed
// after an "error: " line) a reference that cannot be drawn.
int CheckPictureRequest(const nuqRun &run);

// The field action's picture, drawn from its images before they are saved
// (and released). False after an "error: " line naming the file.
bool DrawFieldPicture(const nuqRun &run, nuqRgbImage &picture);
// The Jacobian picture; shown holds the voxels the mask let through.
bool SaveJacobianPicture(const nuqRun &run, const std::vector<unsigned char> &shown);
// The inverse's displacement sampled on the reference grid.
bool SaveInversePicture(const nuqRun &run, nuqTransformBase *inverse);

// Writes a drawn picture under PictureFileName, with its success line.
bool SavePicture(const nuqRun &run, const nuqRgbImage &picture);
