/*
 * Entry point that passes argc and argv unchanged to NuqTransformVectorMain and returns its
 * result.
 */
#include "app/nuqTransformVectorApp.h"

int main(int argc, char **argv) { return NuqTransformVectorMain(argc, argv); }
