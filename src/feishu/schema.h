// The two standard Base tables and their columns. The column names are the
// contract with the interface's record builder, whose records carry exactly
// these names as keys. Each list goes to lark-cli as one JSON text.
#pragma once

#include <string_view>

namespace feishu {

inline constexpr std::string_view kAssetTableName = "作品素材库";
inline constexpr std::string_view kCommentTableName = "笔记评论库";

inline constexpr std::string_view kAssetFields =
    R"([{"name":"唯一键","type":"text"},{"name":"来源平台","type":"select","options":[{"name":"抖音"},{"name":"小红书"},{"name":"视频号"},{"name":"哔哩哔哩"},{"name":"本地"}]},{"name":"内容形态","type":"select","options":[{"name":"视频"},{"name":"图文"},{"name":"音频"}]},{"name":"采集来源","type":"select","options":[{"name":"单篇"},{"name":"列表"},{"name":"热目录"},{"name":"导入"}]},{"name":"工作流状态","type":"select","options":[{"name":"待精修"},{"name":"已拆解"},{"name":"已二创"},{"name":"已合规"}]},{"name":"合规等级","type":"select","options":[{"name":"绿"},{"name":"黄"},{"name":"橙"},{"name":"红"}]},{"name":"项目集","type":"text"},{"name":"作品标题","type":"text"},{"name":"博主昵称","type":"text"},{"name":"作品链接","type":"text"},{"name":"点赞数","type":"number"},{"name":"收藏数","type":"number"},{"name":"评论数","type":"number"},{"name":"分享数","type":"number"},{"name":"藏赞比","type":"text"},{"name":"作品正文","type":"text"},{"name":"原话题标签","type":"text"},{"name":"原始逐字稿/OCR","type":"text"},{"name":"AI精修与二创稿","type":"text"},{"name":"爆款拆解与合规结论","type":"text"},{"name":"采集时间","type":"text"}])";

inline constexpr std::string_view kCommentFields =
    R"([{"name":"作品唯一键","type":"text"},{"name":"作品标题","type":"text"},{"name":"评论级别","type":"select","options":[{"name":"一级评论"},{"name":"二级评论"}]},{"name":"评论人昵称","type":"text"},{"name":"评论内容","type":"text"},{"name":"点赞数","type":"number"},{"name":"回复数","type":"number"},{"name":"采集时间","type":"text"}])";

}  // namespace feishu
