#pragma once

#include <utility>

#include "functional/updater/checkupdatesthread.h"

// Changes the environment `worker`'s next checks run in: `change` gets a copy to edit.
template <typename Change> void changeEnvironment(CheckUpdatesThread &worker, Change change)
{
    UpdateEnvironment environment = worker.environment();
    change(environment);
    worker.setEnvironment(std::move(environment));
}
