/*
 * Defines the process-wide service pointer, null until set, and the out-of-line virtual
 * destructor.
 */
#include "ad/DownloadService.h"

DownloadService* DownloadService::service = nullptr;

DownloadService::~DownloadService() = default;
