#include "runtime/window/chinese_reasons.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmere {
namespace {

struct Reason {
  int code;
  const char* chinese;
};

// The system errors that reading a text file or writing the result files can give.
constexpr Reason kSystemReasons[] = {
    {ENOENT, "文件或文件夹不存在"},
    {EACCES, "没有访问权限"},
    {EPERM, "不允许这样操作"},
    {EISDIR, "这是一个文件夹，不是文件"},
    {ENOTDIR, "路径中有一段不是文件夹"},
    {ENOSPC, "磁盘空间不足"},
    {EDQUOT, "超出磁盘配额"},
    {EFBIG, "文件太大"},
    {EOVERFLOW, "文件太大，无法读入"},
    {EROFS, "文件系统是只读的"},
    {EIO, "读写出错（输入/输出错误）"},
    {ENOMEM, "内存不足"},
    {ENAMETOOLONG, "文件名太长"},
    {ELOOP, "符号链接层数太多"},
    {EMFILE, "打开的文件太多"},
    {ENFILE, "系统打开的文件太多"},
    {ETXTBSY, "文件正被使用"},
    {EBUSY, "设备或资源正忙"},
    {ENXIO, "设备不存在"},
    {ENODEV, "设备不存在"},
    {EAGAIN, "资源暂时不可用"},
    {EINTR, "操作被中断"},
    {ESTALE, "网络文件已失效"},
    // Reading refuses pipes and devices with this one.
    {EINVAL, "不是普通文件"},
};

// Words of the program's own that are not system messages.
constexpr std::pair<std::string_view, std::string_view> kOwnReasons[] = {
    {"not a regular file", "不是普通文件"},
    {"too many lines", "行数太多"},
    {"the file was cut short while it was read", "文件在读入时被别的程序截短了"},
};

constexpr std::string_view kFailurePrefixes[] = {"操作状态：处理失败：", "操作状态：导入失败："};
constexpr std::string_view kColon = "：";
constexpr std::string_view kListSeparator = "；";

bool Translate(std::string_view reason, std::string* chinese) {
  for (const auto& [english, own] : kOwnReasons) {
    if (reason == english) {
      *chinese = own;
      return true;
    }
  }
  for (const Reason& entry : kSystemReasons) {
    char buffer[256];
    // The GNU strerror_r: the same words the run time reported, in the same locale.
    if (reason == strerror_r(entry.code, buffer, sizeof buffer)) {
      *chinese = entry.chinese;
      return true;
    }
  }
  return false;
}

// "<reason>" or "<file name>：<reason>"; a file name may hold the colon too, the reason never
// does.
std::string ChinesePart(std::string_view part) {
  std::string chinese;
  if (Translate(part, &chinese)) return chinese;
  const size_t colon = part.rfind(kColon);
  if (colon != std::string_view::npos && Translate(part.substr(colon + kColon.size()), &chinese)) {
    return std::string(part.substr(0, colon + kColon.size())) + chinese;
  }
  return std::string(part);
}

}  // namespace

std::string ChineseReason(std::string_view reason) {
  std::string chinese;
  return Translate(reason, &chinese) ? chinese : std::string(reason);
}

std::string ChineseCaption(std::string_view caption) {
  for (std::string_view prefix : kFailurePrefixes) {
    if (!caption.starts_with(prefix)) continue;
    // Every result file that failed is listed, apart by "；".
    std::string shown(prefix);
    std::string_view rest = caption.substr(prefix.size());
    for (;;) {
      const size_t next = rest.find(kListSeparator);
      shown += ChinesePart(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      shown += kListSeparator;
      rest.remove_prefix(next + kListSeparator.size());
    }
    return shown;
  }
  return std::string(caption);
}

}  // namespace quillmere
