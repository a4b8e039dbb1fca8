#include "manifest/update_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisvale {
namespace {

TEST(UpdateFailureTest, WhatIsExactlyTheMessage) {
  UpdateFailure failure(FailureKind::manifestTooLarge);
  EXPECT_STREQ(failure.what(), "更新清单过大。");
  EXPECT_EQ(failure.message(), "更新清单过大。");
  EXPECT_EQ(failure.kind(), FailureKind::manifestTooLarge);
}

// The player reads these sentences exactly; scripts and the publisher's tool match them.
TEST(UpdateFailureTest, EachKindHasItsSentence) {
  struct Case {
    FailureKind kind;
    std::string detail;
    std::string message;
  };
  const Case cases[] = {
      {FailureKind::updateUnavailable, {}, "暂时无法读取更新信息，已安装的版本仍可启动。"},
      {FailureKind::manifestTooLarge, {}, "更新清单过大。"},
      {FailureKind::signatureInvalid, {}, "发布签名无效，已停止更新。"},
      {FailureKind::incompatible, {}, "清单不兼容或已过期，请到官网检查新版启动器。"},
      {FailureKind::contentInvalid, {}, "更新清单内容无效。"},
      {FailureKind::downgradeBlocked, {}, "服务器版本低于本机版本，已阻止降级。"},
      {FailureKind::noPackage, "1.4.2 已撤回，修复版即将发布。", "1.4.2 已撤回，修复版即将发布。"},
      {FailureKind::downloadTooLarge, {}, "下载文件超过清单大小。"},
      {FailureKind::packageNotOffered, {}, "服务器尚未提供安装包。"},
      {FailureKind::packageCorrupt, {}, "安装包校验失败，旧版本已保留。请重新下载。"},
      {FailureKind::unsafePath, {}, "安装包包含不安全路径。"},
      {FailureKind::symbolicLink, {}, "安装包不能包含符号链接。"},
      {FailureKind::checkFailed, {}, "安装校验失败："},
      {FailureKind::checkFailed, "Empty zipfile.\n", "安装校验失败：Empty zipfile.\n"},
      {FailureKind::noGameProgram, {}, "安装包没有有效的游戏程序。"},
      {FailureKind::cannotLock, {}, "无法锁定安装目录。"},
      {FailureKind::lockHeld, {}, "另一个启动器正在更新。"},
      {FailureKind::installDowngrade, {}, "已阻止版本降级。"},
      {FailureKind::folderMismatch, {}, "已有版本目录与发布信息不符。"},
      {FailureKind::folderExists,
       {},
       "此版本目录已存在。为保护现有文件，请使用已安装版本或发布新的构建编号。"},
      {FailureKind::diskSpace, "1536", "磁盘空间不足，请至少空出 1536 MB。"},
      {FailureKind::previousUnavailable, {}, "上一版本文件不可用。"},
      {FailureKind::nothingInstalled, {}, "尚未安装任何版本。"},
      {FailureKind::repairPackageGone,
       {},
       "更新服务器上已没有此版本的安装包，无法修复。请更新到最新版本。"},
      {FailureKind::gameRunning, {}, "游戏正在运行，请先退出游戏再修复。"},
      {FailureKind::nothingToRollBack, {}, "没有可以切回的上一版本。"},
      {FailureKind::outputFailed, {}, "无法写入标准输出，结果不完整。"},
  };
  for (const Case& c : cases) {
    const UpdateFailure failure(c.kind, c.detail);
    EXPECT_EQ(failure.message(), c.message);
    EXPECT_EQ(failure.kind(), c.kind) << c.message;
    EXPECT_EQ(failureMessage(c.kind, c.detail), c.message);
  }
}

}  // namespace
}  // namespace brisvale
