// The built-in compliance rule set: wording that the platforms' content rules
// and the advertising law restrict. It ships with the interface and never
// changes at run time; rule order decides which rule keeps a hit that two
// rules find, and the order of hits within one level.

export type ComplianceLevel = "red" | "orange" | "yellow" | "info";
export type CompliancePatternId = "phone" | "wechat" | "url_qr";

export interface ComplianceRule {
  id: string;
  platforms: readonly string[];
  level: ComplianceLevel;
  category: string;
  terms: readonly string[];
  patternId?: CompliancePatternId;
  source: string;
  contextNote: string;
  suggestion: string;
}

export interface ComplianceRuleSetData {
  schemaVersion: number;
  version: string;
  updatedAt: string;
  rules: readonly ComplianceRule[];
  checklists: Readonly<Record<string, readonly string[]>>;
}

const NOTE_PRODUCT_CLAIM =
  "请核对是否修饰商品。主观表达如「我最喜欢用」及「国家级自然保护区」可有合理语境。";
const NOTE_PARTNER_PRODUCT_CLAIM =
  "适用于蒲公英合作笔记。请核对是否修饰商品。主观表达如「我最喜欢用」及「国家级自然保护区」可有合理语境。";
const NOTE_PARTNER_QUALIFICATION =
  "适用于蒲公英合作笔记。请结合具体表述及对应业务资质人工核对。";
const NOTE_CONTACT =
  "请人工核实是否用于违规引流。";
const SUGGESTION = "结合出处核实适用场景，删去无依据的宣传或改用可核实的事实。";

/** Every rule applies to one platform; its note asks the reader to verify context. */
function rule(
  id: string,
  platform: string,
  level: ComplianceLevel,
  category: string,
  source: string,
  contextNote: string,
  terms: readonly string[],
  patternId?: CompliancePatternId,
): ComplianceRule {
  const base = { id, platforms: [platform], level, category, terms, source, contextNote, suggestion: SUGGESTION };
  return patternId ? { ...base, patternId } : base;
}

/** A note of the rule's own: its category, then what to verify. */
function ownNote(category: string, rest: string): string {
  return category + "，须核对发布场景。" + rest;
}

const rules: readonly ComplianceRule[] = [
  rule(
    "ad-9-douyin",
    "douyin",
    "red",
    "商业广告绝对化用语",
    "广告法第九条；抖音电商创作者管理总则 4.2.3",
    NOTE_PRODUCT_CLAIM,
    [
      "国家级", "最高级", "最佳",
    ],
  ),
  rule(
    "ad-9-xiaohongshu",
    "xiaohongshu",
    "red",
    "商业广告绝对化用语",
    "广告法第九条；蒲公英《内容审核规范》（合作笔记投放广告）",
    NOTE_PRODUCT_CLAIM,
    [
      "国家级", "最高级", "最佳",
    ],
  ),
  rule(
    "ad-9-wechat_channels",
    "wechat_channels",
    "red",
    "商业广告绝对化用语",
    "广告法第九条；视频号视频/直播营销信息发布规范 3.6",
    NOTE_PRODUCT_CLAIM,
    [
      "国家级", "最高级", "最佳",
    ],
  ),
  rule(
    "xiaohongshu6",
    "xiaohongshu",
    "orange",
    "绝对化：与「最」有关",
    "蒲公英《内容审核规范》（合作笔记投放广告）",
    NOTE_PARTNER_PRODUCT_CLAIM,
    [
      "最", "最高", "最大", "最优", "最好", "最先进",
      "最新", "最低价", "最便宜", "最受欢迎", "史上最低价", "全网最低价",
      "最后一波", "最高荣誉",
    ],
  ),
  rule(
    "xiaohongshu7",
    "xiaohongshu",
    "orange",
    "绝对化：「级」「顶」「领」「绝」",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_PRODUCT_CLAIM,
    [
      "极致", "极品", "极佳", "终极", "国际级", "世界级",
      "全球级", "千万级", "百万级", "特级", "宇宙级", "顶尖",
      "顶级", "顶流", "顶配", "遥遥领先", "领袖品牌", "世界领先",
      "领导品牌", "领军者", "领先者", "绝版", "绝佳", "空前绝后",
    ],
  ),
  rule(
    "xiaohongshu8",
    "xiaohongshu",
    "orange",
    "绝对化：「第一」「首」",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_PRODUCT_CLAIM,
    [
      "第一", "NO.1", "TOP1", "全国第一", "中国第一", "全网第一",
      "销量第一", "排名第一", "第一品牌", "首个", "首选", "首款",
      "首家", "全国首发", "全球首发", "首席", "首屈一指", "首创",
    ],
  ),
  rule(
    "xiaohongshu9",
    "xiaohongshu",
    "orange",
    "绝对化：其他",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_PRODUCT_CLAIM,
    [
      "销冠", "销量冠军", "完美", "100%", "百分之百", "万能",
      "性价比之王", "永久", "独家", "免检", "王牌", "无敌",
      "祖传", "特供", "专供", "金牌", "老字号", "唯一",
      "独一无二", "一流", "纯天然", "无添加", "鼻祖", "天花板",
      "不二之选", "全能", "尖端", "填补空白",
    ],
  ),
  rule(
    "xiaohongshu10",
    "xiaohongshu",
    "orange",
    "夸张用语",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_QUALIFICATION,
    [
      "至臻", "无与伦比", "绝无仅有", "前所未有", "史无前例", "万人疯抢",
      "全民疯抢", "抢疯了", "亏本价", "再不抢就没了", "错过就没机会了", "卖疯了",
      "随时涨价", "立竿见影", "起死回生", "返老还童", "行业公认",
    ],
  ),
  rule(
    "xiaohongshu11",
    "xiaohongshu",
    "orange",
    "国家形象相关",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_QUALIFICATION,
    [
      "国家免检", "中国驰名", "驰名商标", "领导人推荐", "国家领导人", "国宴",
      "国酒", "解放军", "部队", "武警", "免抽检",
    ],
  ),
  rule(
    "xiaohongshu12",
    "xiaohongshu",
    "orange",
    "承诺保证",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_QUALIFICATION,
    [
      "无效退款", "零风险", "特效", "强效", "速效", "神效",
      "保证", "彻底解决", "根治", "1天见效", "100%有效", "保证收益",
      "不反弹", "不复发", "无副作用", "无风险", "彻底消除", "永不褪色",
    ],
  ),
  rule(
    "xiaohongshu13",
    "xiaohongshu",
    "orange",
    "医疗用语（无医疗资质不可提）",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_QUALIFICATION,
    [
      "药用", "治疗", "医治", "消炎", "抗炎", "活血",
      "解毒", "抗敏", "祛疤", "手术", "排毒", "防癌",
      "抗癌", "降血压", "调节内分泌", "补肾", "安神",
    ],
  ),
  rule(
    "xiaohongshu14",
    "xiaohongshu",
    "orange",
    "食品功效（非保健食品不可提）",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_QUALIFICATION,
    [
      "增强免疫力", "降血糖", "降血脂", "抗氧化", "提高记忆力", "护眼",
      "改善睡眠", "减肥", "瘦身", "减脂", "塑形", "护肝",
      "祛痘", "防辐射",
    ],
  ),
  rule(
    "xiaohongshu15",
    "xiaohongshu",
    "orange",
    "化妆品功效（非特殊化妆品不可提）",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_QUALIFICATION,
    [
      "美白", "祛斑", "淡斑", "亮白", "焕白", "增白",
      "育发", "固发", "防脱发", "除臭", "去狐臭",
    ],
  ),
  rule(
    "xiaohongshu16",
    "xiaohongshu",
    "orange",
    "引流话术（联系方式导流）",
    "蒲公英《内容审核规范》",
    NOTE_PARTNER_QUALIFICATION,
    [
      "看我主页", "dd我", "看我置顶", "微信号", "二维码", "邮箱",
      "电话",
    ],
  ),
  rule(
    "wechat_channels17",
    "wechat_channels",
    "orange",
    "绝对化与无法验证（营销信息规范）",
    "视频/直播营销信息发布规范 3.6，直播规范 3.2.2",
    ownNote("绝对化与无法验证（营销信息规范）", "请核对是否修饰商品。主观表达如「我最喜欢用」及「国家级自然保护区」可有合理语境。"),
    [
      "全国第一", "最高", "效果最好", "第一", "顶级", "绝对有效",
      "功效万能",
    ],
  ),
  rule(
    "wechat_channels18",
    "wechat_channels",
    "orange",
    "不实数据与稀缺话术（常见违规概览 4.11）",
    "视频号常见违规内容概览 4.11.1 / 4.11.5",
    ownNote("不实数据与稀缺话术（常见违规概览 4.11）", "请结合具体表述及对应业务资质人工核对。"),
    [
      "99%的孕妇", "破了全网价", "绝版货", "最后三天", "仅限一天", "最后500件",
      "前100名立减", "仅剩一天",
    ],
  ),
  rule(
    "wechat_channels19",
    "wechat_channels",
    "orange",
    "医疗健康夸大（运营规范 5.17.2）",
    "微信视频号运营规范 5.17.2",
    ownNote("医疗健康夸大（运营规范 5.17.2）", "请结合具体表述及对应业务资质人工核对。"),
    [
      "宫廷秘方", "祖传秘方", "一招见效", "根治", "根除", "包治百病",
      "神药", "灵丹妙药", "最", "唯一",
    ],
  ),
  rule(
    "wechat_channels20",
    "wechat_channels",
    "orange",
    "诱导互动 / 诱导分享",
    "常见违规概览 6.2；外部链接内容管理规范",
    ownNote("诱导互动 / 诱导分享", "请结合具体表述及对应业务资质人工核对。"),
    [
      "不点赞不是中国人", "不转不是中国人", "不转发倒大霉", "是男人就看完", "转发后一生平安", "请好心人转发一下",
      "必转",
    ],
  ),
  rule(
    "wechat_channels21",
    "wechat_channels",
    "orange",
    "冒用平台身份",
    "常见违规内容概览 4.13.4",
    ownNote("冒用平台身份", "请结合具体表述及对应业务资质人工核对。"),
    [
      "微信推荐", "视频号推荐",
    ],
  ),
  rule(
    "douyin23",
    "douyin",
    "orange",
    "绝对化用语（抖音开放平台创作者运营规范 3.1）",
    "抖音开放平台《创作者运营规范》3.1（适用挂载小程序的内容）",
    ownNote("绝对化用语（抖音开放平台创作者运营规范 3.1）", "请核对是否修饰商品。主观表达如「我最喜欢用」及「国家级自然保护区」可有合理语境。"),
    [
      "最全", "第一",
    ],
  ),
  rule(
    "douyin24",
    "douyin",
    "orange",
    "站外联系方式（抖音开放平台创作者运营规范 3.3）",
    "抖音开放平台《创作者运营规范》3.3",
    ownNote("站外联系方式（抖音开放平台创作者运营规范 3.3）", "请结合具体表述及对应业务资质人工核对。"),
    [
      "手机号", "微信", "QQ群",
    ],
  ),
  rule(
    "douyin-phone",
    "douyin",
    "yellow",
    "疑似联系方式或外部链接",
    "抖音社区自律公约第34、36条 / 开放平台创作者运营规范3.3",
    NOTE_CONTACT,
    [],
    "phone",
  ),
  rule(
    "douyin-wechat",
    "douyin",
    "yellow",
    "疑似联系方式或外部链接",
    "抖音社区自律公约第34、36条 / 开放平台创作者运营规范3.3",
    NOTE_CONTACT,
    [],
    "wechat",
  ),
  rule(
    "douyin-url_qr",
    "douyin",
    "yellow",
    "疑似联系方式或外部链接",
    "抖音社区自律公约第34、36条 / 开放平台创作者运营规范3.3",
    NOTE_CONTACT,
    [],
    "url_qr",
  ),
  rule(
    "xiaohongshu-phone",
    "xiaohongshu",
    "yellow",
    "疑似联系方式或外部链接",
    "小红书蒲公英《内容审核规范》合作笔记引流规范",
    NOTE_CONTACT,
    [],
    "phone",
  ),
  rule(
    "xiaohongshu-wechat",
    "xiaohongshu",
    "yellow",
    "疑似联系方式或外部链接",
    "小红书蒲公英《内容审核规范》合作笔记引流规范",
    NOTE_CONTACT,
    [],
    "wechat",
  ),
  rule(
    "xiaohongshu-url_qr",
    "xiaohongshu",
    "yellow",
    "疑似联系方式或外部链接",
    "小红书蒲公英《内容审核规范》合作笔记引流规范",
    NOTE_CONTACT,
    [],
    "url_qr",
  ),
  rule(
    "wechat_channels-phone",
    "wechat_channels",
    "yellow",
    "疑似联系方式或外部链接",
    "视频号常见违规内容概览 / 视频号视频直播营销信息发布规范 3.8",
    NOTE_CONTACT,
    [],
    "phone",
  ),
  rule(
    "wechat_channels-wechat",
    "wechat_channels",
    "yellow",
    "疑似联系方式或外部链接",
    "视频号常见违规内容概览 / 视频号视频直播营销信息发布规范 3.8",
    NOTE_CONTACT,
    [],
    "wechat",
  ),
  rule(
    "wechat_channels-url_qr",
    "wechat_channels",
    "yellow",
    "疑似联系方式或外部链接",
    "视频号常见违规内容概览 / 视频号视频直播营销信息发布规范 3.8",
    NOTE_CONTACT,
    [],
    "url_qr",
  ),
];
const ADVERTISING_LABEL_ITEM =
  "通过体验分享、测评等形式推销商品或服务并附购买方式时，显著标明「广告」（《互联网广告管理办法》第九条）";
const SHARED_CHECKLIST_TAIL = ["核实虚构演绎声明", "检查跨平台水印和引流信息", "自查医疗、金融资质"];
const CHECKLIST_OTHER_PLATFORMS = ["核实 AI 内容声明", ADVERTISING_LABEL_ITEM, ...SHARED_CHECKLIST_TAIL];

export const ComplianceRuleSet: ComplianceRuleSetData = {
  schemaVersion: 1,
  version: "1.0.1",
  updatedAt: "2026-12-09",
  rules,
  checklists: {
    douyin: [
      "核实 AI 内容声明（高级设置 → 发文助手自主声明 → 内容由AI生成）",
      ADVERTISING_LABEL_ITEM,
      ...SHARED_CHECKLIST_TAIL,
    ],
    xiaohongshu: CHECKLIST_OTHER_PLATFORMS,
    wechat_channels: CHECKLIST_OTHER_PLATFORMS,
  },
};
