#include "desktop/ui/qt/assets.hpp"

#include <QFile>

namespace korl_ui::qt {

std::optional<std::string> ResourceAssets::load(std::string_view path) const {
  // Asset paths are relative and never climb out of the resource folder.
  if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos)
    return std::nullopt;
  QFile file(QString::fromStdString(root_ + "/" + std::string(path)));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), size_t(bytes.size()));
}

}  // namespace korl_ui::qt
