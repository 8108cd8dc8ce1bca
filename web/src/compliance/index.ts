export { ComplianceRuleSet } from "./ruleSet";
export type { ComplianceLevel, CompliancePatternId, ComplianceRule, ComplianceRuleSetData } from "./ruleSet";
export { checkCompliance, LEVEL_RANK } from "./checkCompliance";
export type { ComplianceField, ComplianceHit, ComplianceReport, ComplianceTexts } from "./checkCompliance";
