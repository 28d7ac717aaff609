// The web API of the whole local system over HTTP: the processes are the built programs and
// stand-ins started by LocalSystem; this test is only a client, like the site's pages.
#include <gtest/gtest.h>

#include "e2e/system_road.h"

namespace {

using LocalSystemTest = e2e::SystemTest;

// A studio task from a product photo to downloaded images, then a star and an upscale of one of
// them; the power balance follows every step.
TEST_F(LocalSystemTest, StudioTaskFromUploadToImagesThenStarAndUpscale) { RunStudioRoad(); }

// Playground batches over two checkpoints, one per schedule strategy that releases at once: each
// becomes one execution per checkpoint, each execution generates its images with its checkpoint.
TEST_F(LocalSystemTest, PlaygroundBatchRunsEveryCheckpoint) { RunPlaygroundBatchRoad(); }

// A task of every category and parameter type runs to images on the seeded catalogue, and so do
// replicates of a result named as the executions route shows it.
TEST_F(LocalSystemTest, EveryCategoryAndReplicatesOfAShownResultRunToImages) {
  RunEveryCategoryRoad();
}

}  // namespace
