#include "generation/icd10.h"

// The curated rows, in their fixed order.

namespace velnor {

namespace {
struct Row {
    const char* code;
    const char* label;
    const char* category;
    const char* hint;
};

constexpr Row kRows[] = {
    {"F40.00", "Agoraphobia, unspecified", "Anxiety / phobia", "Agoraphobia; fear/avoidance of places where escape may feel difficult."},
    {"F40.01", "Agoraphobia with panic disorder", "Anxiety / phobia", "Agoraphobic avoidance together with recurrent panic attacks."},
    {"F40.10", "Social phobia, unspecified", "Anxiety / phobia", "Fear of social scrutiny with the scope of situations unstated."},
    {"F40.11", "Generalized social phobia", "Anxiety / phobia", "Fear of scrutiny across most social and performance situations."},
    {"F40.218", "Other animal type phobia", "Anxiety / phobia", "Marked fear or avoidance of a specific animal."},
    {"F40.248", "Other situational type phobia", "Anxiety / phobia", "Marked fear of a specific situation such as flying, lifts or enclosed spaces."},
    {"F40.298", "Other specified phobia", "Anxiety / phobia", "Specific phobia of another named object or situation."},
    {"F41.0", "Panic disorder", "Anxiety", "Recurrent unexpected panic attacks with worry about further attacks."},
    {"F41.1", "Generalized anxiety disorder", "Anxiety", "Persistent, excessive generalized worry across multiple life areas."},
    {"F41.3", "Other mixed anxiety disorders", "Anxiety", "Mixed anxiety presentations not fitting a single anxiety disorder."},
    {"F41.8", "Other specified anxiety disorders", "Anxiety", "Clinically significant anxiety of another specified kind."},
    {"F41.9", "Anxiety disorder, unspecified", "Anxiety", "Anxiety disorder stated without a more specific type."},
    {"F42.2", "Mixed obsessional thoughts and acts", "OCD-related", "Both obsessional thoughts and compulsive acts are present."},
    {"F42.3", "Hoarding disorder", "OCD-related", "Hoarding disorder explicitly documented."},
    {"F42.4", "Excoriation / skin-picking disorder", "OCD-related", "Recurrent skin picking causing lesions and distress."},
    {"F42.8", "Other obsessive-compulsive disorder", "OCD-related", "Obsessive-compulsive presentation of another specified kind."},
    {"F42.9", "Obsessive-compulsive disorder, unspecified", "OCD-related", "OCD stated without a more specific type."},
    {"F43.0", "Acute stress reaction", "Trauma / stressor", "Transient marked reaction shortly after an exceptional stressor."},
    {"F43.10", "PTSD, unspecified", "Trauma / stressor", "PTSD stated but acute/chronic status unspecified."},
    {"F43.11", "PTSD, acute", "Trauma / stressor", "Post-traumatic stress symptoms lasting under three months."},
    {"F43.12", "PTSD, chronic", "Trauma / stressor", "Post-traumatic stress symptoms lasting three months or more."},
    {"F43.20", "Adjustment disorder, unspecified", "Adjustment", "Distress in response to an identifiable stressor, type unstated."},
    {"F43.21", "Adjustment disorder with depressed mood", "Adjustment", "Low mood in response to an identifiable stressor."},
    {"F43.22", "Adjustment disorder with anxiety", "Adjustment", "Worry and nervousness in response to an identifiable stressor."},
    {"F43.23", "Adjustment disorder with mixed anxiety and depressed mood", "Adjustment", "Both anxiety and low mood following an identifiable stressor."},
    {"F43.24", "Adjustment disorder with disturbance of conduct", "Adjustment", "Conduct problems following an identifiable stressor."},
    {"F43.25", "Adjustment disorder with mixed disturbance of emotions and conduct", "Adjustment", "Emotional symptoms and conduct problems following a stressor."},
    {"F43.29", "Adjustment disorder with other symptoms", "Adjustment", "Stressor-related difficulties of another specified kind."},
    {"F43.81", "Prolonged grief disorder", "Grief / trauma", "Persistent, impairing grief well beyond the expected period after a death."},
    {"F32.0", "Major depressive disorder, single episode, mild", "Depression", "Single-episode depression, mild severity."},
    {"F32.1", "Major depressive disorder, single episode, moderate", "Depression", "Single-episode depression, moderate severity."},
    {"F32.2", "Major depressive disorder, single episode, severe without psychotic features", "Depression", "Single-episode depression, severe, without psychotic features."},
    {"F32.3", "Major depressive disorder, single episode, severe with psychotic features", "Depression", "Single-episode depression, severe, with psychotic features."},
    {"F32.4", "Major depressive disorder, single episode, in partial remission", "Depression", "Single-episode depression now in partial remission."},
    {"F32.5", "Major depressive disorder, single episode, in full remission", "Depression", "Single-episode depression now in full remission."},
    {"F32.9", "Major depressive disorder, single episode, unspecified", "Depression", "Single-episode depression with severity unstated."},
    {"F33.0", "Major depressive disorder, recurrent, mild", "Depression", "Recurrent depression, current episode mild."},
    {"F33.1", "Major depressive disorder, recurrent, moderate", "Depression", "Recurrent depression, current episode moderate."},
    {"F33.2", "Major depressive disorder, recurrent, severe without psychotic features", "Depression", "Recurrent depression, current episode severe without psychosis."},
    {"F33.3", "Major depressive disorder, recurrent, severe with psychotic features", "Depression", "Recurrent depression, current episode severe with psychosis."},
    {"F33.40", "Major depressive disorder, recurrent, in remission, unspecified", "Depression", "Recurrent depression in remission, extent unstated."},
    {"F33.41", "Major depressive disorder, recurrent, in partial remission", "Depression", "Recurrent depression now in partial remission."},
    {"F33.42", "Major depressive disorder, recurrent, in full remission", "Depression", "Recurrent depression now in full remission."},
    {"F33.9", "Major depressive disorder, recurrent, unspecified", "Depression", "Recurrent depression with current severity unstated."},
    {"F34.1", "Dysthymic disorder", "Depression / persistent mood", "Chronic low-grade depressed mood lasting two years or more."},
    {"F34.81", "Disruptive mood dysregulation disorder", "Mood", "Disruptive mood dysregulation disorder explicitly documented."},
    {"F34.89", "Other specified persistent mood disorders", "Mood", "Persistent mood disturbance of another specified kind."},
    {"F34.9", "Persistent mood disorder, unspecified", "Mood", "Persistent mood disorder stated without further type."},
    {"F39", "Unspecified mood disorder", "Mood", "Mood disorder stated but depression/bipolar type unclear."},
    {"F31.31", "Bipolar disorder, current episode depressed, mild", "Bipolar", "Bipolar disorder with a current mild depressive episode."},
    {"F31.32", "Bipolar disorder, current episode depressed, moderate", "Bipolar", "Bipolar disorder with a current moderate depressive episode."},
    {"F31.81", "Bipolar II disorder", "Bipolar", "Bipolar II disorder explicitly documented."},
    {"F31.9", "Bipolar disorder, unspecified", "Bipolar", "Bipolar disorder stated without current episode detail."},
    {"F50.00", "Anorexia nervosa, unspecified", "Eating disorder", "Restriction with low weight and fear of weight gain, subtype unstated."},
    {"F50.01", "Anorexia nervosa, restricting type", "Eating disorder", "Anorexia with restriction and no binge-purge behaviour."},
    {"F50.02", "Anorexia nervosa, binge-eating/purging type", "Eating disorder", "Anorexia with binge eating or purging behaviour."},
    {"F50.2", "Bulimia nervosa", "Eating disorder", "Recurrent binge eating with compensatory behaviours."},
    {"F50.81", "Binge eating disorder", "Eating disorder", "Recurrent binge eating without regular compensatory behaviour."},
    {"F50.82", "Avoidant/restrictive food intake disorder", "Eating disorder", "Restricted eating driven by sensory aversion or fear, not body image."},
    {"F50.89", "Other specified eating disorder", "Eating disorder", "Disordered eating of another specified kind."},
    {"F50.9", "Eating disorder, unspecified", "Eating disorder", "Eating disorder stated without a specific type."},
    {"F45.0", "Somatization disorder", "Somatic", "Multiple persistent physical complaints with excessive related distress."},
    {"F45.1", "Undifferentiated somatoform disorder", "Somatic", "Persistent physical complaints not meeting a more specific somatic type."},
    {"F45.21", "Hypochondriasis", "Somatic / health anxiety", "Persistent preoccupation with having a serious illness."},
    {"F45.22", "Body dysmorphic disorder", "Somatic / OCD-related", "Preoccupation with perceived defects in appearance."},
    {"F45.42", "Pain disorder with related psychological factors", "Somatic / pain", "Pain maintained or worsened by psychological factors."},
    {"F51.01", "Primary insomnia", "Sleep", "Persistent insomnia not explained by another condition."},
    {"F51.02", "Adjustment insomnia", "Sleep", "Insomnia arising with an identifiable stressor."},
    {"F60.3", "Borderline personality disorder", "Personality", "Borderline personality disorder explicitly documented."},
    {"F60.5", "Obsessive-compulsive personality disorder", "Personality", "Obsessive-compulsive personality disorder explicitly documented."},
    {"F60.6", "Avoidant personality disorder", "Personality", "Avoidant personality disorder explicitly documented."},
    {"F60.7", "Dependent personality disorder", "Personality", "Dependent personality disorder explicitly documented."},
    {"F60.89", "Other specific personality disorders", "Personality", "Personality disorder of another named type."},
    {"F60.9", "Personality disorder, unspecified", "Personality", "Personality disorder stated without a type."},
    {"F48.1", "Depersonalization-derealization syndrome", "Dissociative", "Persistent episodes of detachment from self or surroundings."},
    {"F84.0", "Autistic disorder", "Neurodevelopmental", "Autism spectrum disorder explicitly documented."},
    {"F84.5", "Asperger\u2019s syndrome", "Neurodevelopmental", "Asperger\u2019s syndrome explicitly documented."},
    {"F90.0", "ADHD, predominantly inattentive type", "ADHD", "ADHD predominantly inattentive presentation."},
    {"F90.1", "ADHD, predominantly hyperactive type", "ADHD", "ADHD predominantly hyperactive-impulsive presentation."},
    {"F90.2", "ADHD, combined type", "ADHD", "ADHD combined inattentive and hyperactive presentation."},
    {"F90.9", "ADHD, unspecified type", "ADHD", "ADHD stated without a presentation type."},
    {"F91.3", "Oppositional defiant disorder", "Child/adolescent", "Persistent angry, defiant or vindictive behaviour in a young person."},
    {"F93.0", "Separation anxiety disorder of childhood", "Child/adolescent", "Excessive fear of separation from attachment figures in childhood."},
    {"F94.0", "Selective mutism", "Child/adolescent", "Consistent failure to speak in specific social settings."},
    {"F95.2", "Tourette\u2019s disorder", "Tic disorder", "Tourette\u2019s disorder explicitly documented."},
    {"F10.20", "Alcohol dependence, uncomplicated", "Substance use", "Alcohol dependence/use disorder, active, uncomplicated."},
    {"F10.21", "Alcohol dependence, in remission", "Substance use", "Alcohol dependence/use disorder, in remission."},
    {"F12.20", "Cannabis dependence, uncomplicated", "Substance use", "Cannabis dependence/use disorder, active, uncomplicated."},
    {"F12.21", "Cannabis dependence, in remission", "Substance use", "Cannabis dependence/use disorder, in remission."},
    {"F11.20", "Opioid dependence, uncomplicated", "Substance use", "Opioid dependence/use disorder, active, uncomplicated."},
    {"F11.21", "Opioid dependence, in remission", "Substance use", "Opioid dependence/use disorder, in remission."},
    {"F14.20", "Cocaine dependence, uncomplicated", "Substance use", "Cocaine dependence/use disorder, active, uncomplicated."},
    {"F15.20", "Other stimulant dependence, uncomplicated", "Substance use", "Stimulant dependence/use disorder, active, uncomplicated."},
    {"Z63.0", "Relationship distress with spouse or intimate partner", "Psychosocial / Z-code", "Partner/marital relationship distress."},
    {"Z62.820", "Parent-child relational problem", "Psychosocial / Z-code", "Difficulties in the relationship between a parent and a child."},
    {"Z63.4", "Disappearance and death of family member", "Psychosocial / Z-code", "Bereavement or disappearance of a family member as a focus."},
    {"Z63.5", "Disruption of family by separation and divorce", "Psychosocial / Z-code", "Family disruption through separation or divorce."},
    {"Z56.9", "Unspecified problem related to employment", "Psychosocial / Z-code", "Work or employment problems as a focus of care."},
    {"Z60.0", "Problems of adjustment to life-cycle transitions", "Psychosocial / Z-code", "Difficulty adjusting to a life-stage transition."},
    {"Z91.49", "Other personal history of psychological trauma", "Psychosocial / Z-code", "Personal history of psychological trauma."},
};
}  // namespace

const std::vector<ICD10TherapyCode>& ICD10TherapyCode::curatedCatalogue() {
    static const std::vector<ICD10TherapyCode> rows = [] {
        std::vector<ICD10TherapyCode> out;
        for (const Row& r : kRows) out.push_back({r.code, r.label, r.category, r.hint});
        return out;
    }();
    return rows;
}

}  // namespace velnor
