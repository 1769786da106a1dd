// The component kit: every view builds its screens from these.

export { Badge, type BadgeTone } from './Badge';
export { Button, buttonClass, type ButtonProps, type ButtonVariant } from './Button';
export { ConfirmDialog, Dialog, type ConfirmProps } from './Dialog';
export { fieldClass, FormError, Input, Select, TextArea, type FieldSize } from './Field';
export { t, fill, type Vars } from './i18n';
export { Markdown } from './Markdown';
export { Menu, type MenuItem } from './Menu';
export { Popover } from './Popover';
export { EmptyState, ErrorBox, Loading } from './States';
export { Table, type Column } from './Table';
export { Tab, TabList, TabPanel, Tabs } from './Tabs';
export { Tooltip, TooltipProvider } from './Tooltip';
