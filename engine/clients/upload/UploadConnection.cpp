#include "UploadConnection.h"

UploadConnection::UploadConnection(bufferevent* bev) : TCPBufferedSocket(bev) {}

UploadConnection::~UploadConnection() = default;

long UploadConnection::ReadyToWrite() {
    // Budgets and Upload::SendData arrive with the upload registry.
    return 0;
}

void UploadConnection::SetUpload(Upload* aUpload) {
    upload = aUpload;
}
