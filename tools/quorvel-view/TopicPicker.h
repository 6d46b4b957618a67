// The dialog that lets a user choose topics among the server's, when none
// is named on the command line.
#pragma once

#include "ServerCatalog.h"

#include <QStringList>

#include <vector>

// The names the user chose; empty when the dialog was cancelled.
QStringList pickTopics(const std::vector<TopicListing> &topics);
