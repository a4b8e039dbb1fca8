/*
 * Builds the sentence a player reads for a failure from a fixed text per kind and an optional
 * detail. failureMessage looks the kind up in sentenceOf and joins the parts; UpdateFailure calls
 * it once on construction and keeps the result. A new kind needs its own case here, or its message
 * would be just the detail.
 */
#include "manifest/update_failure.hpp"

namespace brisvale {
namespace {

// A sentence is `before`, the detail, then `after`.
struct Sentence {
  // Both views point at string literals, which live as long as the program, so a Sentence can be
  // returned by value freely.
  std::string_view before;
  std::string_view after;
};

Sentence sentenceOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::updateUnavailable:
      return {"暂时无法读取更新信息，已安装的版本仍可启动。", {}};
    case FailureKind::manifestTooLarge:
      return {"更新清单过大。", {}};
    case FailureKind::signatureInvalid:
      return {"发布签名无效，已停止更新。", {}};
    case FailureKind::incompatible:
      return {"清单不兼容或已过期，请到官网检查新版启动器。", {}};
    case FailureKind::contentInvalid:
      return {"更新清单内容无效。", {}};
    case FailureKind::downgradeBlocked:
      return {"服务器版本低于本机版本，已阻止降级。", {}};
    case FailureKind::noPackage:
      // Empty on both sides, so the message is the detail alone.
      return {};
    case FailureKind::downloadTooLarge:
      return {"下载文件超过清单大小。", {}};
    case FailureKind::packageNotOffered:
      return {"服务器尚未提供安装包。", {}};
    case FailureKind::packageCorrupt:
      return {"安装包校验失败，旧版本已保留。请重新下载。", {}};
    case FailureKind::unsafePath:
      return {"安装包包含不安全路径。", {}};
    case FailureKind::symbolicLink:
      return {"安装包不能包含符号链接。", {}};
    case FailureKind::checkFailed:
      return {"安装校验失败：", {}};
    case FailureKind::noGameProgram:
      return {"安装包没有有效的游戏程序。", {}};
    case FailureKind::cannotLock:
      return {"无法锁定安装目录。", {}};
    case FailureKind::lockHeld:
      return {"另一个启动器正在更新。", {}};
    case FailureKind::installDowngrade:
      return {"已阻止版本降级。", {}};
    case FailureKind::folderMismatch:
      return {"已有版本目录与发布信息不符。", {}};
    case FailureKind::folderExists:
      return {"此版本目录已存在。为保护现有文件，请使用已安装版本或发布新的构建编号。", {}};
    case FailureKind::diskSpace:
      // With the detail "500" this reads "磁盘空间不足，请至少空出 500 MB。"; the spaces around the number
      // belong to the two parts.
      return {"磁盘空间不足，请至少空出 ", " MB。"};
    case FailureKind::previousUnavailable:
      return {"上一版本文件不可用。", {}};
    case FailureKind::nothingInstalled:
      return {"尚未安装任何版本。", {}};
    case FailureKind::repairPackageGone:
      return {"更新服务器上已没有此版本的安装包，无法修复。请更新到最新版本。", {}};
    case FailureKind::gameRunning:
      return {"游戏正在运行，请先退出游戏再修复。", {}};
    case FailureKind::nothingToRollBack:
      return {"没有可以切回的上一版本。", {}};
    case FailureKind::outputFailed:
      return {"无法写入标准输出，结果不完整。", {}};
  }
  // With no default case above, a compiler can warn about an enumerator left out of the switch.
  return {};
}

}  // namespace

// A detail given to a kind that has no place for one is not dropped: it is appended after the
// sentence.
std::string failureMessage(FailureKind kind, std::string_view detail) {
  const Sentence sentence = sentenceOf(kind);
  std::string message;
  message.reserve(sentence.before.size() + detail.size() + sentence.after.size());
  message.append(sentence.before).append(detail).append(sentence.after);
  return message;
}

}  // namespace brisvale
