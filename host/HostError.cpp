/*
 * Builds the exception text as the name alone, or as "name: message" when a message is given.
 */
#include "Automation.h"

namespace host {

HostError::HostError(const QString& name, const QString& message)
    : std::runtime_error((message.isEmpty() ? name : name + QStringLiteral(": ") + message).toStdString()),
      m_name(name) {}

} // namespace host
