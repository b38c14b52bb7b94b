// The in-house utility library.
#pragma once
#include "tessel/csv.h"
#include "tessel/registry_values.h"
#include "tessel/reporter.h"
#include "tessel/temp_folders.h"
#include "tessel/text_files.h"
