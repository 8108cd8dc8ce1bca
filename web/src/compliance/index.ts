export { ComplianceRuleSet } from "./ruleSet";
export type { ComplianceLevel, CompliancePatternId, ComplianceRule, ComplianceRuleSetData } from "./ruleSet";
export { checkCompliance } from "./checkCompliance";
export type { ComplianceField, ComplianceHit, ComplianceReport, ComplianceTexts } from "./checkCompliance";
