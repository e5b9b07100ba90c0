/*
 * Keeps the message given at construction and returns it by reference from what().
 */
#include "Exception.h"

Exception::Exception(const std::string& aError) : error(aError) {}

Exception::~Exception() = default;

const std::string& Exception::what() const {
    return error;
}
